// Telling a PDF by its content, and whether it needs a password to open,
// against files made by qpdf at test time (qpdf also judges each one).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TestFolder.h"
#include "app/PdfSecurity.h"

// posix_spawnp hands this array to the child as its environment, so qpdf runs with the test's own
// variables, PATH included.
extern char** environ;

namespace {

// Runs a command given as an argument list, waits for it, and returns its exit status. It returns
// -1 when the command cannot be started or ends without exiting normally, by a signal for
// instance. AArgs is taken by value because argv needs mutable char pointers, and these point into
// the copied strings, which outlive the spawn.
int ExitCodeOf(std::vector<std::string> AArgs) {
    std::vector<char*> argv;
    for (auto& a : AArgs) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawnp looks argv[0] up on PATH, so plain "qpdf" is enough. A non-zero return means
    // there is no child to wait for.
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 cannot clash with a real exit status, which WEXITSTATUS keeps to 0..255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Pieces of a file qpdf wrote (one trailer, plain numbers).
std::string TrailerDictionary(const std::string& APdf) {
    // The cut runs from the first "<<" after the keyword trailer to the last ">>" before the last
    // startxref, so a dictionary nested inside the trailer does not end it early. With no trailer
    // keyword both finds give npos and the result is empty.
    const std::size_t open = APdf.find("<<", APdf.find("trailer"));
    const std::size_t close = APdf.rfind(">>", APdf.rfind("startxref"));
    return open == std::string::npos || close == std::string::npos ? std::string()
                                                                   : APdf.substr(open, close + 2 - open);
}
// Skips blanks from AFrom, then returns the run of decimal digits there, or an empty string when
// none follow. For example, Digits("/Size 12 >>", 5) gives "12".
std::string Digits(const std::string& AText, std::size_t AFrom) {
    while (AFrom < AText.size() && std::isspace(static_cast<unsigned char>(AText[AFrom]))) ++AFrom;
    std::size_t end = AFrom;
    while (end < AText.size() && std::isdigit(static_cast<unsigned char>(AText[end]))) ++end;
    return AText.substr(AFrom, end - AFrom);
}
// The text from after AKey up to and including the first AUntil.
std::string Through(const std::string& AText, const std::string& AKey, char AUntil) {
    // For example, Through("/Root 1 0 R /Size 7", "/Root ", 'R') gives "1 0 R". If either AKey or
    // AUntil is absent, the result is empty.
    const std::size_t at = AText.find(AKey);
    if (at == std::string::npos) return {};
    const std::size_t from = at + AKey.size(), end = AText.find(AUntil, from);
    return end == std::string::npos ? std::string() : AText.substr(from, end + 1 - from);
}

// Appends an update section whose trailer repeats the entries of ATrailerOf's
// last trailer, with AExtra added.
std::string WithUpdate(const std::string& APdf, const std::string& ATrailerOf, const std::string& AExtra) {
    // The update goes after the untouched file as an incremental update. Its cross-reference table
    // lists only the free object 0. /Root, /Size and /ID are copied from ATrailerOf. /Prev is the
    // number after APdf's last startxref, which is the offset of the section it follows.
    const std::string trailer = TrailerDictionary(ATrailerOf);
    // The newline is added before measuring, so out.size() is exactly the offset of the new xref
    // keyword that the new startxref points to.
    const std::string out = APdf + "\n";
    // Each entry of a classic table is 20 bytes: ten digits, a blank, five digits, a blank, the
    // letter f, and a two-byte end of line, here a blank and a newline.
    return out + "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Root " + Through(trailer, "/Root ", 'R') +
           " /Size " + Digits(trailer, trailer.find("/Size ") + 6) + " /Prev " +
           Digits(APdf, APdf.rfind("startxref") + 9) + " /ID " + Through(trailer, "/ID ", ']') + AExtra +
           " >>\nstartxref\n" + std::to_string(out.size()) + "\n%%EOF\n";
}

// Gives " /Encrypt N G R", the first reference to an encryption dictionary in the file, ready to
// append to a trailer.
std::string EncryptRef(const std::string& APdf) {
    return " /Encrypt " + Through(APdf, "/Encrypt ", 'R');
}

// APdf with the first AFrom after AAfter overwritten by ATo (same length, so
// no offset moves).
std::string Overwrite(std::string APdf, const std::string& AAfter, const std::string& AFrom,
                      const std::string& ATo) {
    // The search starts at the last AAfter, so with "trailer" only the newest trailer is edited.
    // If AAfter or AFrom is absent, APdf comes back unchanged.
    const std::size_t at = APdf.find(AFrom, APdf.rfind(AAfter));
    if (at != std::string::npos) APdf.replace(at, AFrom.size(), ATo);
    return APdf;
}

// Prepends qpdf's encryption option with user password "user" and owner password "owner". The
// options that follow set key length and cipher, and "--" closes the encryption options.
std::vector<std::string> User(std::vector<std::string> AOptions) {
    AOptions.insert(AOptions.begin(), {"--encrypt", "user", "owner"});
    AOptions.push_back("--");
    return AOptions;
}
// The same with an empty user password, so the file is encrypted yet opens without one.
std::vector<std::string> OwnerOnly(std::vector<std::string> AOptions) {
    AOptions.insert(AOptions.begin(), {"--encrypt", "", "owner"});
    AOptions.push_back("--");
    return AOptions;
}

// The trailer becomes a cross-reference stream dictionary.
std::vector<std::string> XrefStream(std::vector<std::string> AOptions) {
    // Goes first on the command line, ahead of any --encrypt group.
    AOptions.insert(AOptions.begin(), "--object-streams=generate");
    return AOptions;
}

// For each case, qpdf writes onepage.pdf with the case's options and the bytes are optionally
// edited. qpdf then confirms the expected answer, and InspectPdfEncryption must give the same two
// flags.
TEST(InspectPdfEncryption, TellsEncryptionAndWhetherTheEmptyPasswordOpens) {
    using TEdit = std::function<std::string(const std::string&)>;
    // The prefix is 15 bytes, so every offset the file records now falls 15 bytes before the
    // object it names, yet both flags must stay as for the unedited file.
    const TEdit junk = [](const std::string& s) { return "junk line\r\n\n  \n" + s; };
    // The newest trailer still names the same encryption dictionary, so the file stays encrypted
    // and needs a password.
    const TEdit keepsEncrypt = [](const std::string& s) { return WithUpdate(s, s, EncryptRef(s)); };
    // The newest trailer leaves /Encrypt out and the expected answer is not encrypted, so the
    // newest trailer is the one that counts.
    const TEdit dropsEncrypt = [](const std::string& s) { return WithUpdate(s, s, ""); };
    // The reference is blanked to spaces of the same length in the original trailer, which keeps
    // every offset, and reappears only in the update. ATrailerOf is the unedited s, so /Root and
    // /ID are copied from it.
    const TEdit addsEncrypt = [](const std::string& s) {
        const std::string ref = EncryptRef(s);
        return WithUpdate(Overwrite(s, "trailer", ref, std::string(ref.size(), ' ')), s, ref);
    };
    // "/Filter /Standard" and "/Filter /PubSecXX" are both 17 bytes, so the encryption dictionary
    // names another handler without moving any offset. The case expects encrypted with a password
    // needed.
    const TEdit otherHandler = [](const std::string& s) {
        return Overwrite(s, "%PDF-", "/Filter /Standard", "/Filter /PubSecXX");
    };
    struct Case {
        const char* what;
        std::vector<std::string> qpdf;
        TEdit edit;
        bool encrypted, needsPassword;
        // False skips the qpdf --requires-password check for files qpdf cannot judge.
        bool judgedByQpdf = true;
    } cases[] = {
        {"clear", {}, nullptr, false, false},
        {"clear after junk and blank lines", {}, junk, false, false},
        {"clear, cross-reference stream", XrefStream({}), nullptr, false, false},
        {"user password RC4-40", User({"40"}), nullptr, true, true},
        {"owner password only, RC4-40", OwnerOnly({"40"}), nullptr, true, false},
        {"user password RC4-128", User({"128", "--use-aes=n"}), nullptr, true, true},
        {"owner password only, RC4-128", OwnerOnly({"128", "--use-aes=n"}), nullptr, true, false},
        {"user password AES-128", User({"128", "--use-aes=y"}), nullptr, true, true},
        {"owner password only, AES-128", OwnerOnly({"128", "--use-aes=y"}), nullptr, true, false},
        {"owner password only, AES-128, clear metadata",
         OwnerOnly({"128", "--use-aes=y", "--cleartext-metadata"}), nullptr, true, false},
        {"user password AES-256", User({"256"}), nullptr, true, true},
        {"owner password only, AES-256", OwnerOnly({"256"}), nullptr, true, false},
        {"user password AES-256 revision 5", User({"256", "--force-R5"}), nullptr, true, true},
        {"owner password only, AES-256 revision 5", OwnerOnly({"256", "--force-R5"}), nullptr, true, false},
        {"user password AES-256 after junk", User({"256"}), junk, true, true},
        {"user password AES-256, cross-reference stream", XrefStream(User({"256"})), nullptr, true, true},
        {"owner password only, AES-256, cross-reference stream", XrefStream(OwnerOnly({"256"})), nullptr,
         true, false},
        {"an update whose trailer keeps /Encrypt", User({"128", "--use-aes=n"}), keepsEncrypt, true, true},
        {"an update whose trailer drops /Encrypt", User({"256"}), dropsEncrypt, false, false},
        {"an update whose trailer adds /Encrypt", User({"128", "--use-aes=y"}), addsEncrypt, true, true},
        // qpdf cannot judge a handler it does not have.
        {"another security handler", OwnerOnly({"128", "--use-aes=n"}), otherHandler, true, true, false},
    };
    TTestFolder dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // made is qpdf's output and name is the copy under test after the edit. Both use the same
        // n, which advances only after the second use.
        const std::string made = dir.Path() + "made" + std::to_string(n) + ".pdf";
        const std::string name = "case" + std::to_string(n++) + ".pdf";
        // --allow-weak-crypto lets qpdf write the RC4 cases. The case's options come next, then
        // the input and output files.
        std::vector<std::string> args = {"qpdf", "--allow-weak-crypto"};
        args.insert(args.end(), c.qpdf.begin(), c.qpdf.end());
        args.push_back(TARVIX_TEST_DATA "/onepage.pdf");
        args.push_back(made);
        // An ASSERT here ends the whole test, not just this case, when qpdf is missing or fails.
        ASSERT_EQ(ExitCodeOf(args), 0);
        const std::string bytes = TTestFolder::Read(made);
        // Cases without an edit write qpdf's bytes unchanged.
        const std::string file = dir.Write(name, c.edit ? c.edit(bytes) : bytes);
        if (c.judgedByQpdf) {
            // qpdf --requires-password: 0 needs one, 2 not encrypted, 3 opens without one.
            ASSERT_EQ(ExitCodeOf({"qpdf", "--requires-password", file}), c.needsPassword ? 0
                                                                         : c.encrypted   ? 3
                                                                                         : 2);
        }

        const TPdfEncryption e = InspectPdfEncryption(file);
        EXPECT_EQ(e.Encrypted, c.encrypted);
        EXPECT_EQ(e.NeedsUserPassword, c.needsPassword);
    }
}

// The four contents run from empty to a trailer naming /Encrypt 9 0 R with no object 9. None may
// report a password as needed, and only the one whose dictionary closes with ">>" counts as
// encrypted.
TEST(InspectPdfEncryption, WhatIsNoPdfOrCannotBeReadIsNotEncrypted) {
    TTestFolder dir;
    for (const std::string& content :
         {std::string(), std::string("plain text"), std::string("%PDF-1.4\ntrailer << /Encrypt"),
          std::string("%PDF-1.4\ntrailer << /Encrypt 9 0 R >>\n%%EOF\n")}) {
        SCOPED_TRACE(content);
        const std::string file = dir.Write("x.pdf", content);
        const TPdfEncryption e = InspectPdfEncryption(file);
        EXPECT_FALSE(e.NeedsUserPassword);
        // Only the last one names an encryption dictionary (that is nowhere).
        EXPECT_EQ(e.Encrypted, content.find(">>") != std::string::npos);
    }
    // A file that does not exist is not encrypted either.
    EXPECT_FALSE(InspectPdfEncryption(dir.Path() + "missing.pdf").Encrypted);
}

// 1019 filler bytes plus "%PDF-" end exactly at byte 1024 and count. One more filler byte pushes
// the marker past that point, and the header is not found. The dash is required, since "%PDF"
// alone fails.
TEST(LooksLikePdf, FindsTheHeaderWithinTheFirstKilobyte) {
    struct Case {
        std::string head;
        bool pdf;
    } cases[] = {
        {"%PDF-1.7\n", true},
        {"\r\n\n%PDF-1.4", true},
        {std::string(1019, 'x') + "%PDF-", true},
        {std::string(1020, 'x') + "%PDF-", false},
        {"%PDF", false},
        {"%!PS-Adobe", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head.substr(0, 20) + " size " + std::to_string(c.head.size()));
        EXPECT_EQ(LooksLikePdf(c.head), c.pdf);
    }
}

// A 3008-byte file comes back cut to kPdfHeadSize bytes, a shorter one comes back whole, and a
// missing one gives an empty string.
TEST(ReadPdfHead, ReadsAtMostTheFirstKilobyte) {
    TTestFolder dir;
    const std::string big = std::string(3000, '\n') + "%PDF-1.4";
    EXPECT_EQ(ReadPdfHead(dir.Write("big.pdf", big)), big.substr(0, kPdfHeadSize));
    EXPECT_EQ(ReadPdfHead(dir.Write("small.pdf", "%PDF-1.4\n")), "%PDF-1.4\n");
    EXPECT_EQ(ReadPdfHead(dir.Path() + "missing.pdf"), "");
}

}  // namespace
