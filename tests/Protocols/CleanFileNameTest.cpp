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
        // Control bytes would reach the file system and every console showing the name.
        {"bell\a\x1b[2Jesc\r\n.pdf", "bell__[2Jesc__.pdf"},
        {std::string("\x01\x1f\x7f", 3), "___"},
        {"tab\tname.pdf", "tab_name.pdf"},
        {"caf\xC3\xA9 \xE2\x82\xAC.pdf", "caf\xC3\xA9 \xE2\x82\xAC.pdf"},  // UTF-8 stays
    };
    for (const auto& r : rows) EXPECT_EQ(CleanFileName(r.in), r.want) << r.in;
}

}  // namespace
