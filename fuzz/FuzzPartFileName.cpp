// Attachment names from hostile parameters: the first line is a Content-Type
// value, the rest the disposition parameters. Whatever they hold, the name is
// UTF-8 and one file name inside its folder; the parameter tokenizer and the
// RFC 2231 reader never throw.
#include <cstddef>
#include <cstdint>

#include "Platform/IdCharset.h"
#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdMessageCoder.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    std::string_view data(reinterpret_cast<const char*>(AData), ASize);
    const std::size_t lf = data.find('\n');
    const std::string_view type = data.substr(0, lf);
    const std::string_view disposition =
        lf == std::string_view::npos ? std::string_view() : data.substr(lf + 1);

    const std::string name = PartFileName(type, disposition);
    if (!Id::IsUtf8(name)) fuzz::Fail("name is not UTF-8", name);
    if (name == "." || name == "..") fuzz::Fail("name is a folder", name);
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 32 || b == 127 || c == '/' || c == '\\')
            fuzz::Fail("separator or control byte in name", name);
    }

    const std::vector<TIdHeaderParam> params = ParseHeaderParams(disposition);
    for (const TIdHeaderParam& p : params)
        if (p.Name.empty() || p.Name.find_first_of("=; \t\r\n\"") != std::string::npos)
            fuzz::Fail("parameter name is not one token", p.Name);
    const std::string extended = ExtendedHeaderParam(params, "filename", "utf-8");
    if (!Id::IsUtf8(extended)) fuzz::Fail("extended parameter is not UTF-8", extended);
    (void)HeaderParam(type, "charset");
    return 0;
}
