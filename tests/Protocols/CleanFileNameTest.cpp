#include <gtest/gtest.h>

#include "Protocols/IdMessageCoder.h"

namespace {

// Attachment names arrive from any sender; whatever they say, the result must
// be one file name inside the folder it is stored in.
TEST(CleanFileName, ResultIsOneFileNameInsideItsFolder) {
    struct Row {
        std::string in, want;
    } rows[] = {
        {"report.pdf", "report.pdf"},
        {"C:\\Users\\scan\\report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"a:b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
        {"..", "__"},
        {".", "_"},
        {"dir/..", "__"},
        {"x\\.", "_"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"...", "..."},
    };
    for (const auto& r : rows) EXPECT_EQ(CleanFileName(r.in), r.want) << r.in;
}

}  // namespace
