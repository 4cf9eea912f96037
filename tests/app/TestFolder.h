#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents when the test ends. Path() ends in "/" like the program folder.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TTestFolder {
public:
    TTestFolder() {
        std::string templ = (std::filesystem::temp_directory_path() / "tarvix-test-XXXXXX").string();
        FPath = std::string(::mkdtemp(templ.data())) + "/";
    }
    ~TTestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    const std::string& Path() const { return FPath; }

    std::string Write(const std::string& AName, const std::string& AContent, bool AExecutable = false) const {
        std::string p = FPath + AName;
        std::ofstream(p, std::ios::binary) << AContent;
        if (AExecutable) ::chmod(p.c_str(), 0755);
        return p;
    }

    static std::string Read(const std::string& APath) {
        std::ifstream f(APath, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    std::string FPath;
};
