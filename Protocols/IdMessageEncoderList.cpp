#include "Protocols/IdMessageEncoderList.h"

#include "Platform/IdGlobal.h"

const std::vector<TIdMessageEncoderList::Entry>& TIdMessageEncoderList::Entries() {
    static const std::vector<Entry> entries = [] {
        std::vector<Entry> e;
        for (const char* name : {"MIME", "QP", "UUE", "XXE"})
            e.push_back(Entry{name, std::make_unique<TIdMessageEncoderInfo>()});
        return e;
    }();
    return entries;
}

const TIdMessageEncoderInfo* TIdMessageEncoderList::FindEncoder(std::string_view AName) {
    for (const Entry& e : Entries())
        if (Id::TextIsSame(e.Name, AName)) return e.Info.get();
    return nullptr;
}

std::vector<std::string> TIdMessageEncoderList::EncoderNames() {
    std::vector<std::string> r;
    for (const Entry& e : Entries()) r.push_back(e.Name);
    return r;
}
