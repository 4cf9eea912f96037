/*
 * Checks TCommandLine::Parse against a table of argument lists, and checks the settings file name
 * built from a folder and an executable path. Each row gives the arguments and, when the parse
 * succeeds, the expected console flag, folder and settings path. A failed parse shows only as a
 * non-empty Error.
 */
#include <gtest/gtest.h>

#include "app/CommandLine.h"

namespace {

TEST(CommandLine, ArgumentsTable) {
    struct {
        std::vector<std::string> Args;
        bool Console;
        std::string Dir;
        bool Failed;
        // Defaulted so that rows without a settings path can leave it out, which makes the
        // expected value empty.
        std::string Settings = {};
    } cases[] = {
        {{}, false, "", false},
        {{"--console"}, true, "", false},
        {{"--console", "--dir", "/srv/tarvix"}, true, "/srv/tarvix", false},
        {{"--dir=/srv/x", "--console"}, true, "/srv/x", false},
        {{"--dir"}, false, "", true},
        {{"--dir", ""}, false, "", true},
        {{"--dir="}, false, "", true},
        {{"--consol"}, false, "", true},
        {{"extra"}, false, "", true},
        {{"--settings", "/etc/t.ini", "--dir", "/var/lib/t"}, false, "/var/lib/t", false, "/etc/t.ini"},
        {{"--settings=/etc/t.ini"}, false, "", false, "/etc/t.ini"},
        {{"--settings"}, false, "", true},
        {{"--settings="}, false, "", true},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.Args) joined += a + " ";
        SCOPED_TRACE(joined);
        TCommandLine r = TCommandLine::Parse(c.Args);
        EXPECT_EQ(!r.Error.empty(), c.Failed) << r.Error;
        if (!c.Failed) {
            EXPECT_EQ(r.Console, c.Console);
            EXPECT_EQ(r.Dir, c.Dir);
            EXPECT_EQ(r.Settings, c.Settings);
        }
    }
    // Queue combined with --history or --console is an error, while --queue with --dir is
    // accepted.
    EXPECT_TRUE(TCommandLine::Parse({"--queue", "--dir", "/srv/t"}).Queue);
    EXPECT_FALSE(TCommandLine::Parse({"--queue", "--history"}).Error.empty());
    EXPECT_FALSE(TCommandLine::Parse({"--queue", "--console"}).Error.empty());
    EXPECT_TRUE(TCommandLine::Parse({"--help"}).Help);
    EXPECT_TRUE(TCommandLine::Parse({"--version"}).Version);
}

TEST(CommandLine, SettingsFileIsNamedAfterTheExecutable) {
    // The name is the last path part of the executable plus .ini, placed in the folder; a trailing
    // slash on the folder does not give a doubled slash.
    EXPECT_EQ(SettingsFileName("/srv/tarvix", "/opt/bin/tarvix-smtp"), "/srv/tarvix/tarvix-smtp.ini");
    EXPECT_EQ(SettingsFileName("/srv/tarvix/", "/opt/bin/relay"), "/srv/tarvix/relay.ini");
}

}  // namespace
