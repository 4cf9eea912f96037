#include <gtest/gtest.h>

#include "app/MainRelay.h"

namespace {

// A PDF is known by its name, its type or its content: a scanner's
// "scan_0001" of type application/pdf must be locked like "Scan.PDF".
TEST(Relay, WhatCountsAsAPdf) {
    struct {
        const char *name, *type, *head;
        bool pdf;
    } rows[] = {
        {"a.pdf", "", "", true},
        {"Scan.PDF", "application/octet-stream", "", true},
        {"scan_0001", "application/pdf", "", true},
        {"scan_0001", " Application/PDF ", "", true},
        {"scan_0001", "application/octet-stream", "%PDF-", true},
        {"report.bin", "", "%PDF-1.7", true},
        {"notes.txt", "text/plain", "hello", false},
        {"pdf", "application/pdfx", "%PDF", false},
        {"a.pdf.txt", "", "", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(IsPdfAttachment(row.name, row.type, row.head), row.pdf) << row.name << " " << row.type;
}

}  // namespace
