#include "mini_test.h"
#include "host/windows/native/native_plugins.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace host = kivo::host;
using host::NativePlugin;

TEST_CASE("plug-ins are registered once each in the fixed order")
{
    struct Row {
        NativePlugin plugin;
        const char *name;
    };
    const std::vector<Row> expected = {
        {NativePlugin::DocumentDatabase, "document_database"},
        {NativePlugin::Connectivity, "connectivity"},
        {NativePlugin::Authentication, "authentication"},
        {NativePlugin::BackendCore, "backend_core"},
        {NativePlugin::SecureStorage, "secure_storage"},
        {NativePlugin::HotKey, "hot_key"},
        {NativePlugin::ScreenInformation, "screen_information"},
        {NativePlugin::Share, "share"},
        {NativePlugin::Tray, "tray"},
        {NativePlugin::UrlLauncher, "url_launcher"},
        {NativePlugin::WindowManager, "window_manager"},
    };
    std::vector<host::NativePluginEntry> seen;
    host::RegisterNativePlugins([&](const host::NativePluginEntry &entry) { seen.push_back(entry); });
    CHECK(seen.size() == expected.size());
    for (size_t i = 0; i < seen.size() && i < expected.size(); ++i) {
        if (seen[i].plugin != expected[i].plugin || std::string(seen[i].registrationName) != expected[i].name) {
            std::printf("  position %zu: got %s, expected %s\n", i + 1, seen[i].registrationName, expected[i].name);
            CHECK(false);
        }
    }
}

TEST_CASE("registration names are distinct")
{
    // Two plug-ins under one name would share one registrar and one channel prefix.
    std::set<std::string> names;
    for (const host::NativePluginEntry &entry : host::kNativePlugins)
        names.insert(entry.registrationName);
    CHECK(names.size() == host::kNativePlugins.size());
}

MINI_MAIN()
