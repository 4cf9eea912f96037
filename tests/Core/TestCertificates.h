#pragma once
// Certificates for TLS tests, made with the openssl command at run time in a
// temporary folder (nothing secret is committed): a CA; a server certificate
// for 127.0.0.1 and localhost signed by it; a self-signed one for the same
// names; one signed by the CA for another name only.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TTestCertificates {
public:
    TTestCertificates() {
        std::string templ = (std::filesystem::temp_directory_path() / "tarvix-certs-XXXXXX").string();
        FDir = std::string(::mkdtemp(templ.data())) + "/";
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string script =
            "set -e\ncd '" + FDir +
            "'\nexec 2>openssl.log\n"
            "openssl req -x509 " +
            key +
            " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Tarvix Test CA'"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;"
            "sign() { openssl req " +
            key +
            " -keyout $1.key -out $1.csr -subj \"/CN=$2\";"
            " printf 'subjectAltName=%s\\nbasicConstraints=CA:FALSE\\n' \"$3\" > $1.ext;"
            " openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
            " -extfile $1.ext -out $1.pem; };"
            "sign server localhost 'DNS:localhost,IP:127.0.0.1,IP:::1';"
            "sign wrongname wrong.example DNS:wrong.example;"
            "openssl req -x509 " +
            key +
            " -keyout self.key -out self.pem -days 2 -subj /CN=localhost"
            " -addext subjectAltName=DNS:localhost,IP:127.0.0.1;"
            "printf 'not a certificate\\n' > garbage.pem";
        std::ofstream(FDir + "make.sh") << script << "\n";
        FOk = std::system(("/bin/sh '" + FDir + "make.sh'").c_str()) == 0;
    }
    ~TTestCertificates() {
        std::error_code ec;
        std::filesystem::remove_all(FDir, ec);
    }
    TTestCertificates(const TTestCertificates&) = delete;
    TTestCertificates& operator=(const TTestCertificates&) = delete;

    bool Ok() const { return FOk; }
    const std::string& Dir() const { return FDir; }
    // AName: "ca", "server", "wrongname", "self"; ".pem" and ".key" files.
    std::string Cert(const std::string& AName) const { return FDir + AName + ".pem"; }
    std::string Key(const std::string& AName) const { return FDir + AName + ".key"; }

    // One set per test program.
    static const TTestCertificates& Shared() {
        static TTestCertificates certs;
        return certs;
    }

private:
    std::string FDir;
    bool FOk = false;
};
