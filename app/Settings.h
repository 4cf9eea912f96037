#pragma once
// The settings file's keys, read once at start-up.
#include <string>

class TIdIniFile;

// The settings file's values, with their defaults when a key (or the file) is missing.
struct TAppSettings {
    std::string SMTPHost;
    std::string SMTPPort = "25";
    std::string DetachDomain;
    std::string FromAddress;
    std::string Subject;
    std::string BodyText;
    std::string PostRun;
    int MaxConnection = 1;
    int ListenPort = 25;
    // Seconds a session may stay silent (RFC 5321's five minutes by default);
    // a value that is no whole number from 1 to MaxIdleTimeout gives the default.
    int IdleTimeout = 300;
    static constexpr int MaxIdleTimeout = 2147483;  // the most whole milliseconds an int holds
    // Seconds the relay waits for each reply of the upstream server (the
    // final reply to a message: at least five minutes; the connect: at most
    // 30 seconds); a value that is no whole number from 1 to 3600 gives the default.
    int UpstreamTimeout = 120;
    // Clients that may use the server (addresses and blocks, blank or comma
    // separated); empty: loopback and the networks of this machine's
    // interfaces. Read by the switch (TAllowedNetworks::Parse).
    std::string AllowedNetworks;
    // Addresses to listen on (blank or comma separated); empty: every address.
    std::string ListenAddress;

    // TLS towards the upstream server: "none", "starttls" (STARTTLS
    // required, never clear text) or "implicit" (TLS from the first byte;
    // SMTPPort then defaults to 465). Kept lower-cased and trimmed as read.
    std::string SMTPTLS = "none";
    // The upstream login (none without SMTPUser). The secret is SMTPPassword,
    // or the first output line of the program SMTPPasswordCommand (run for
    // each relay). SMTPAuth: "login", "plain", "xoauth2", or empty for LOGIN
    // when offered, else PLAIN. SMTPCAFile: PEM CAs to verify the upstream
    // with; empty: the system trust store.
    std::string SMTPUser;
    std::string SMTPPassword;
    std::string SMTPPasswordCommand;
    std::string SMTPAuth;
    std::string SMTPCAFile;
    // STARTTLS for the office's clients: the server's certificate (chain)
    // and key, PEM. Both set: EHLO offers STARTTLS. RequireTLSForAuth: AUTH
    // only after STARTTLS.
    std::string TLSCertFile;
    std::string TLSKeyFile;
    bool RequireTLSForAuth = false;

    // The session log: a file name in the program folder, or a path; empty
    // (the default) writes none.
    std::string SessionLog;

    // The message history (one JSON line per message): a file name in the
    // program folder, or a path; empty writes none. It rotates past
    // HistoryMaxMB megabytes (1 to 10000; otherwise the default).
    std::string History = "history.jsonl";
    int HistoryMaxMB = 10;

    // The relay queue: "on" keeps a message for outside recipients in
    // "queue/" and answers 250 once it is stored; a delivery thread sends
    // it and retries, from QueueRetry seconds (1 to 3600) doubling up to an
    // hour, until QueueLifetime hours (1 to 8760) have passed. Queue is kept
    // lower-cased and trimmed as read; QueueOn says what it means.
    std::string Queue = "off";
    int QueueRetry = 60;
    int QueueLifetime = 120;
    bool QueueOn() const { return Queue == "on" || Queue == "yes" || Queue == "true" || Queue == "1"; }

    static constexpr const char* Section = "AppSettings";
    // Reads the keys of the "AppSettings" section.
    static TAppSettings Read(const TIdIniFile& AIni);
};
