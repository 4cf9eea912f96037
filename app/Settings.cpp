/*
 * Builds the settings from the AppSettings section in one pass. Each key is read with the struct's
 * own default as its fallback. A number outside its range keeps that default rather than being
 * clamped to the nearest bound. The choice keys are trimmed and lower-cased so later comparisons
 * against fixed words work. SMTPTLS is handled after SMTPPort has been read, so it can change the
 * port's default.
 */
#include "app/Settings.h"

#include "Platform/IdGlobal.h"
#include "Platform/IdIniFile.h"
#include "Protocols/IdSMTPBase.h"

TAppSettings TAppSettings::Read(const TIdIniFile& AIni) {
    TAppSettings s;
    s.SMTPHost = AIni.ReadString(Section, "SMTPHost", s.SMTPHost);
    s.SMTPPort = AIni.ReadString(Section, "SMTPPort", s.SMTPPort);
    s.DetachDomain = AIni.ReadString(Section, "DetachDomain", s.DetachDomain);
    s.FromAddress = AIni.ReadString(Section, "FromAddress", s.FromAddress);
    s.Subject = AIni.ReadString(Section, "Subject", s.Subject);
    s.BodyText = AIni.ReadString(Section, "BodyText", s.BodyText);
    s.PostRun = AIni.ReadString(Section, "PostRun", s.PostRun);
    s.MaxConnection = AIni.ReadInteger(Section, "MaxConnection", s.MaxConnection);
    s.ListenPort = AIni.ReadInteger(Section, "ListenPort", s.ListenPort);
    const int idle = AIni.ReadInteger(Section, "IdleTimeout", s.IdleTimeout);
    // Zero or anything above MaxIdleTimeout leaves the default; IdleTimeout=0 keeps 300 rather
    // than becoming 1.
    if (idle >= 1 && idle <= MaxIdleTimeout) s.IdleTimeout = idle;
    const int upstream = AIni.ReadInteger(Section, "UpstreamTimeout", s.UpstreamTimeout);
    if (upstream >= 1 && upstream <= 3600) s.UpstreamTimeout = upstream;
    // Read with an empty fallback, so a blank key and a missing key both become "none" on the next
    // line.
    s.SMTPTLS = Id::LowerCase(Id::Trim(AIni.ReadString(Section, "SMTPTLS", "")));
    if (s.SMTPTLS.empty()) s.SMTPTLS = "none";
    // Implicit TLS has its own port; a port given in the file still wins.
    if (s.SMTPTLS == "implicit" && Id::Trim(AIni.ReadString(Section, "SMTPPort", "")).empty())
        s.SMTPPort = Id::IntToStr(TIdSMTPBase::IdPORT_SSMTP);
    s.SMTPUser = AIni.ReadString(Section, "SMTPUser", s.SMTPUser);
    s.SMTPPassword = AIni.ReadString(Section, "SMTPPassword", s.SMTPPassword);
    s.SMTPPasswordCommand = AIni.ReadString(Section, "SMTPPasswordCommand", s.SMTPPasswordCommand);
    s.SMTPAuth = Id::LowerCase(Id::Trim(AIni.ReadString(Section, "SMTPAuth", s.SMTPAuth)));
    s.SMTPCAFile = AIni.ReadString(Section, "SMTPCAFile", s.SMTPCAFile);
    s.TLSCertFile = AIni.ReadString(Section, "TLSCertFile", s.TLSCertFile);
    s.TLSKeyFile = AIni.ReadString(Section, "TLSKeyFile", s.TLSKeyFile);
    // Any non-zero number counts as true, so RequireTLSForAuth=2 turns it on.
    s.RequireTLSForAuth = AIni.ReadInteger(Section, "RequireTLSForAuth", 0) != 0;
    s.AllowedNetworks = AIni.ReadString(Section, "AllowedNetworks", s.AllowedNetworks);
    s.ListenAddress = AIni.ReadString(Section, "ListenAddress", s.ListenAddress);
    s.SessionLog = AIni.ReadString(Section, "SessionLog", s.SessionLog);
    s.History = Id::Trim(AIni.ReadString(Section, "History", s.History));
    const int historyMB = AIni.ReadInteger(Section, "HistoryMaxMB", s.HistoryMaxMB);
    if (historyMB >= 1 && historyMB <= 10000) s.HistoryMaxMB = historyMB;
    s.Queue = Id::LowerCase(Id::Trim(AIni.ReadString(Section, "Queue", s.Queue)));
    // Only an empty value is replaced; any other word is kept as read, and QueueOn decides whether
    // it means on.
    if (s.Queue.empty()) s.Queue = "off";
    const int retry = AIni.ReadInteger(Section, "QueueRetry", s.QueueRetry);
    if (retry >= 1 && retry <= 3600) s.QueueRetry = retry;
    const int lifetime = AIni.ReadInteger(Section, "QueueLifetime", s.QueueLifetime);
    if (lifetime >= 1 && lifetime <= 8760) s.QueueLifetime = lifetime;
    return s;
}
