#pragma once
// Waiting on a word in memory: a sleeper costs nothing until another thread
// changes the word and wakes it, and nobody pays a system call while nobody
// sleeps. For locks whose takers must be able to give up at a deadline.
#include <atomic>
#include <chrono>

namespace Id {

// Sleeps while AWord holds AExpected, until woken or until ADeadline passes;
// false only when the deadline passed. May return early: look at the word
// again either way.
bool FutexWait(std::atomic<int>& AWord, int AExpected, std::chrono::steady_clock::time_point ADeadline);
// The same without a deadline.
void FutexWait(std::atomic<int>& AWord, int AExpected);
// Wakes one sleeper on AWord.
void FutexWakeOne(std::atomic<int>& AWord);

}  // namespace Id
