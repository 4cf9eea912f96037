// Address header values through ParseList, each item printed back with Text
// and parsed again; and arbitrary Address/Name pairs printed with Text.
#include <cstddef>
#include <cstdint>

#include "Protocols/IdEMailAddress.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    std::string_view data(reinterpret_cast<const char*>(AData), ASize);

    TIdEMailAddressList list;
    try {
        list.ParseList(data);
    } catch (const EIdEmailParseError&) {
        // the items read up to the fault stay and are printed below
    }
    for (const auto& item : list) {
        std::string text = item->Text();
        (void)item->Domain();
        (void)item->User();
        TIdEMailAddressItem back;
        try {
            back.SetText(text);
        } catch (const EIdEmailParseError&) {
        }
        (void)back.Text();
    }

    // Fields as a caller sets them: address up to the first NUL, name after it.
    std::size_t nul = data.find('\0');
    TIdEMailAddressItem item;
    item.SetAddress(data.substr(0, nul));
    item.SetName(nul == std::string_view::npos ? std::string_view() : data.substr(nul + 1));
    (void)item.Text();
    (void)item.FormattedAddress();
    item.SetDomain("example.com");
    (void)item.Text();
    return 0;
}
