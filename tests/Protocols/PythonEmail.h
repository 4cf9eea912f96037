#pragma once
// Asks python3's email package (policy default), the reference MIME parser,
// what it reads from small messages, so that tests compare with it instead of
// restating our own rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace pyemail {

inline std::string Hex(std::string_view AText) {
    static const char* kDigits = "0123456789abcdef";
    std::string r;
    for (char c : AText) {
        r += kDigits[static_cast<unsigned char>(c) >> 4];
        r += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return r;
}

inline std::string Unhex(std::string_view AText) {
    std::string r;
    for (std::size_t i = 0; i + 1 < AText.size(); i += 2)
        r += char(std::stoi(std::string(AText.substr(i, 2)), nullptr, 16));
    return r;
}

// For each message (header lines, CR LF, no body needed): with AMode
// "filename" msg.get_filename(); "subject" str(msg['subject']); "to" the
// display name and address of every address of To, as "name<TAB>address"
// lines. nullopt where python gives None.
inline std::vector<std::optional<std::string>> Ask(const std::string& AMode,
                                                   const std::vector<std::string>& AMessages) {
    static const char* kScript = R"(
import sys, binascii, email
from email import policy
for line in sys.stdin:
    mode, data = line.split()
    m = email.message_from_bytes(binascii.unhexlify(data) + b"\r\n", policy=policy.default)
    if mode == "filename":
        v = m.get_filename()
    elif mode == "subject":
        v = str(m["subject"])
    else:
        v = "\n".join(a.display_name + "\t" + a.addr_spec for a in m["to"].addresses)
    print("-" if v is None else binascii.hexlify(v.encode("utf-8", "surrogateescape")).decode() or "=")
)";
    char dir[] = "/tmp/tarvix-pyemail-XXXXXX";
    if (!mkdtemp(dir)) {
        ADD_FAILURE() << "mkdtemp";
        return {};
    }
    const std::string script = std::string(dir) + "/ask.py", input = std::string(dir) + "/in.txt";
    std::ofstream(script) << kScript;
    {
        std::ofstream in(input);
        for (const std::string& m : AMessages) in << AMode << ' ' << Hex(m) << '\n';
    }
    std::vector<std::optional<std::string>> answers;
    const std::string cmd = "python3 " + script + " < " + input;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[65536];
        while (std::fgets(buf, sizeof buf, p)) {
            std::string line(buf);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (line == "-")
                answers.emplace_back(std::nullopt);
            else
                answers.emplace_back(line == "=" ? std::string() : Unhex(line));
        }
        EXPECT_EQ(pclose(p), 0) << "python3 failed";
    }
    std::remove(script.c_str());
    std::remove(input.c_str());
    rmdir(dir);
    EXPECT_EQ(answers.size(), AMessages.size()) << "python3 gave no answer for every message";
    answers.resize(AMessages.size());
    return answers;
}

}  // namespace pyemail
