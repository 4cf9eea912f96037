/*
 * Implements the base reply and its collection. Before a new code replaces the old code and text,
 * it is validated and checked for uniqueness within the owning collection. The collection creates
 * items through NewItem and links each back to itself, so that check can run. Default texts come
 * from a separate reply-text table.
 */
#include "Core/IdReply.h"

#include "Platform/IdGlobal.h"
#include "Platform/IdScopeExit.h"

TIdReply::TIdReply(TIdReplies* AReplyTexts) : FReplyTexts(AReplyTexts) {}

void TIdReply::SetCode(std::string_view ACode) {
    // An unchanged code returns here, so its text is kept rather than cleared.
    if (ACode == FCode) return;
    if (!CheckIfCodeIsValid(ACode)) throw EIdException("Reply Code is not valid: " + std::string(ACode));
    if (FCollection && FCollection->Find(ACode, this))
        throw EIdException("Reply already exists for " + std::string(ACode));
    Clear();
    FCode = std::string(ACode);
}

int TIdReply::NumericCode() const {
    // For example, code " 250 " trims to 250, and "5xx" gives 0.
    return static_cast<int>(Id::StrToIntDef(Id::Trim(FCode), 0));
}

void TIdReply::SetNumericCode(int ACode) {
    SetCode(Id::IntToStr(ACode));
}

bool TIdReply::CheckIfCodeIsValid(std::string_view) const {
    return true;
}

TStrings& TIdReply::GetFormattedReplyStrings() {
    FFormattedReply.Clear();
    return FFormattedReply;
}

const TStrings& TIdReply::FormatReply() {
    TStrings& r = GetFormattedReplyStrings();
    r.AddStrings(FText);
    return r;
}

void TIdReply::Clear() {
    FCode.clear();
    FText.Clear();
}

bool TIdReply::IsEndMarker(std::string_view) const {
    return true;
}

bool TIdReply::ReplyExists() const {
    return !FCode.empty() || FText.Count() > 0;
}

void TIdReply::SetReply(int ACode, std::string_view AText) {
    SetCodeAndText(Id::IntToStr(ACode), AText);
}

void TIdReply::SetCodeAndText(std::string_view ACode, std::string_view AText) {
    SetCode(ACode);
    FText.SetText(AText);
}

void TIdReply::Assign(const TIdReply& ASource) {
    if (&ASource == this) return;
    SetCode(ASource.Code());
    FText.Assign(ASource.Text());
}

void TIdReply::UpdateText() {
    // Only an empty text is filled, so text set by the caller wins over the table default.
    if (FReplyTexts && FText.Empty()) FReplyTexts->UpdateText(*this);
}

TIdReply& TIdReplies::Add() {
    auto item = NewItem();
    item->FCollection = this;
    FItems.push_back(std::move(item));
    return *FItems.back();
}

TIdReply& TIdReplies::Add(std::string_view ACode, std::string_view AText) {
    TIdReply& r = Add();
    // If SetCodeAndText throws, the guard pops the item just pushed, since Add() put it at the
    // back.
    auto drop = Id::OnFailure([this] { FItems.pop_back(); });
    r.SetCodeAndText(ACode, AText);
    return r;
}

TIdReply& TIdReplies::Add(int ACode, std::string_view AText) {
    return Add(Id::IntToStr(ACode), AText);
}

void TIdReplies::Delete(int AIndex) {
    (void)FItems.at(static_cast<std::size_t>(AIndex));  // range check
    FItems.erase(FItems.begin() + AIndex);
}

TIdReply* TIdReplies::Find(std::string_view ACode, const TIdReply* AIgnore) const {
    for (const auto& item : FItems)
        if (item.get() != AIgnore && item->Code() == ACode) return item.get();
    return nullptr;
}

TIdReply* TIdReplies::FindByNumber(int ACode, const TIdReply* AIgnore) const {
    return Find(Id::IntToStr(ACode), AIgnore);
}

void TIdReplies::UpdateText(TIdReply&) const {}
