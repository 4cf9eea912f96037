#pragma once
// One e-mail address (mailbox and display name) and an ordered list of them,
// with the header-text parsing and printing rules of the message headers.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/IdException.h"

// An "@" after an angle-bracketed address, outside the brackets.
class EIdEmailParseError : public EIdException {
public:
    using EIdException::EIdException;
};

class TIdEMailAddressItem {
public:
    // Address and Name start empty. The item may live inside a list or alone.
    TIdEMailAddressItem() = default;
    TIdEMailAddressItem(const TIdEMailAddressItem&) = default;
    TIdEMailAddressItem& operator=(const TIdEMailAddressItem&) = default;
    virtual ~TIdEMailAddressItem() = default;

    // Copies Address and Name.
    void Assign(const TIdEMailAddressItem& ASource) {
        FAddress = ASource.FAddress;
        FName = ASource.FName;
    }

    // The mailbox without angle brackets or quotes, e.g. "user@example.com".
    const std::string& Address() const { return FAddress; }
    void SetAddress(std::string_view AValue) { FAddress = AValue; }

    // The display name without quotes or escapes.
    const std::string& Name() const { return FName; }
    void SetName(std::string_view AValue) { FName = AValue; }

    // The whole address as header text. Reading prints Name and mailbox
    // (quoting where needed); writing parses header text into Address and Name.
    // SetText throws EIdEmailParseError "@ Outside address"; Address and Name
    // then keep what was collected up to the fault.
    std::string Text() const;
    void SetText(std::string_view AValue);
    // Parses header text of a stored message, where one odd address must not
    // cost the message: as SetText, but an "@" after the bracketed address
    // ends the parse instead of failing, keeping what was read
    // ("<a@example.com>@evil" gives a@example.com). Never throws.
    void SetHeaderText(std::string_view AValue);

    // Text after the last "@" of Address; empty without "@".
    std::string Domain() const;
    // Replaces everything after the first "@" (appends "@" + AValue without one).
    void SetDomain(std::string_view AValue);

    // Text before the last "@" of Address; empty without "@".
    std::string User() const;
    // Deliberately leaves Address unchanged (the stored form is Address alone).
    void SetUser(std::string_view) {}

    // The mailbox as printed inside Text: "<>" for a named item without
    // address, angle brackets when named, a quoted local part when it needs one.
    std::string FormattedAddress() const;

private:
    void Parse(std::string_view AValue, bool AStrict);

    std::string FAddress;
    std::string FName;
};

// An owned, ordered list of addresses; index 0 is the first address of the
// header. Item references stay valid until that item is deleted or the list
// is cleared. Used by one thread at a time.
class TIdEMailAddressList {
public:
    TIdEMailAddressList() = default;
    TIdEMailAddressList(const TIdEMailAddressList&) = delete;
    TIdEMailAddressList& operator=(const TIdEMailAddressList&) = delete;

    // Appends a new empty item and returns it (owned by the list).
    TIdEMailAddressItem& Add();
    // Item by index; throws EIdException "List index out of bounds (N)".
    TIdEMailAddressItem& Items(int AIndex);
    const TIdEMailAddressItem& Items(int AIndex) const;
    TIdEMailAddressItem& operator[](int AIndex) { return Items(AIndex); }
    const TIdEMailAddressItem& operator[](int AIndex) const { return Items(AIndex); }
    int Count() const { return static_cast<int>(FItems.size()); }
    bool Empty() const { return FItems.empty(); }
    // Removes and frees one item; throws like Items for a bad index.
    void Delete(int AIndex);
    void Clear() { FItems.clear(); }

    // Appends copies of every item of ASource.
    void AddItems(const TIdEMailAddressList& ASource);
    // Empties the list, then appends copies of ASource's items.
    void Assign(const TIdEMailAddressList& ASource);

    // Replaces the list by the addresses in a header value: commas inside
    // quotes or comments do not split, a group "name: a, b;" yields its
    // members, items printing as nothing or "<>" are dropped. Throws
    // EIdEmailParseError from an item; the items added so far, including the
    // failing one, stay in the list.
    void ParseList(std::string_view AText);
    // Reads an address header of a stored message: as ParseList, but each
    // item is parsed with SetHeaderText, so nothing throws, and encoded words
    // in display names are decoded to UTF-8 when ADecodeNames (after the
    // split, so that a decoded comma or bracket cannot split or bend an address).
    void ParseHeaderList(std::string_view AText, bool ADecodeNames);

    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

private:
    void CheckIndex(int AIndex) const;
    // Adds an item parsed from AText (SetText when AStrict, else
    // SetHeaderText) and drops it again when it prints as nothing or "<>".
    void AddParsed(const std::string& AText, bool ADropEmpty, bool AStrict);
    void Parse(std::string_view AText, bool AStrict);

    std::vector<std::unique_ptr<TIdEMailAddressItem>> FItems;
};
