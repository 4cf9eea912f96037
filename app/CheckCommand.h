#pragma once
// The command-line actions that read the settings, report and end, without
// starting the server: "--check", "--history" and "--queue".
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

// "--check": prints the start-up check of the settings (the lines the
// server shows when it starts), then, with a relay host, connects to it as
// the relay would (STARTTLS and the login as the settings say) and QUITs,
// saying each step. Returns 0 when everything worked, 1 after an "ERROR: "
// line with the reason. AProgramFolder ends in "/". Never prints a secret.
int RunCheckCommand(const std::string& AProgramFolder, const std::string& ASettingsFile, std::ostream& AOut);

// "--history N": the last ACount messages of the history as a table
// (oldest first, the newest last, where a terminal shows it). Returns 0; 1
// with a line on AErr when the history is off.
int RunHistoryCommand(const std::string& AProgramFolder, const std::string& ASettingsFile, std::size_t ACount,
                      std::ostream& AOut, std::ostream& AErr);

// "--queue": the entries of the relay queue in AProgramFolder's "queue/"
// (id, age, sender, recipients still waiting, last reason, next try) and
// how many were given up (queue/failed/). Reads the folder only, so it works
// while the server runs. Returns 0.
int RunQueueCommand(const std::string& AProgramFolder, std::ostream& AOut, int64_t ANow);
