/*
 * Checks `host::RegisterNativePlugins` against a recording engine. The test defines each plug-in's
 * C registration function itself, so every call records a label and the name of the registrar it
 * was handed instead of registering anything. `RecordingEngine::GetRegistrarForPlugin` creates one
 * `NamedRegistrar` per requested name and logs each request. The first case compares the order,
 * the registrar names and the request count with a fixed list. The second case checks that
 * `kNativePlugins` repeats no `registrationName`.
 */
#include "mini_test.h"
#include "host/windows/native/native_plugins.h"

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace host = kivo::host;

namespace {

class NamedRegistrar : public host::PluginRegistrar {
public:
    // Holds the name the engine was asked for, which the expected list compares against.
    explicit NamedRegistrar(std::string name) : name(std::move(name)) {}
    std::string name;
};

// Hands out one registrar per name and remembers the names asked for.
class RecordingEngine : public host::Engine {
public:
    // The map entry is created on the first request for a name, and a repeated name returns the
    // same registrar. `asked` still grows on every call.
    host::PluginRegistrar *GetRegistrarForPlugin(const char *name) override
    {
        asked.push_back(name);
        std::unique_ptr<NamedRegistrar> &r = registrars[name];
        if (!r)
            r = std::make_unique<NamedRegistrar>(name);
        return r.get();
    }
    void ReloadSystemFonts() override {}
    void SetNextFrameCallback(std::function<void()>) override {}

    std::vector<std::string> asked;
    std::map<std::string, std::unique_ptr<NamedRegistrar>> registrars;
};

// Which registration function ran, with the name of the registrar it was given.
std::vector<std::pair<std::string, std::string>> ran;
void record(const char *plugin, host::PluginRegistrar *registrar)
{
    // Every registrar here comes from `RecordingEngine`, so the cast finds a `NamedRegistrar`. A
    // null registrar is recorded as "(none)" so that it shows as a mismatch.
    ran.emplace_back(plugin, registrar ? static_cast<NamedRegistrar *>(registrar)->name : std::string("(none)"));
}

} // namespace

extern "C" {
// Each definition only records its label; `RegisterNativePlugins` is expected to reach them
// through these C names.
void DocumentDatabasePluginRegisterWithRegistrar(host::PluginRegistrar *r) { record("document database", r); }
void ConnectivityPluginRegisterWithRegistrar(host::PluginRegistrar *r) { record("connectivity", r); }
void AuthenticationPluginRegisterWithRegistrar(host::PluginRegistrar *r) { record("authentication", r); }
void BackendCorePluginRegisterWithRegistrar(host::PluginRegistrar *r) { record("backend core", r); }
void SecureStoragePluginRegisterWithRegistrar(host::PluginRegistrar *r) { record("secure storage", r); }
void HotKeyPluginRegisterWithRegistrar(host::PluginRegistrar *r) { record("hot key", r); }
void ScreenInformationPluginRegisterWithRegistrar(host::PluginRegistrar *r) { record("screen information", r); }
void SharePluginRegisterWithRegistrar(host::PluginRegistrar *r) { record("share", r); }
void TrayPluginRegisterWithRegistrar(host::PluginRegistrar *r) { record("tray", r); }
void UrlLauncherPluginRegisterWithRegistrar(host::PluginRegistrar *r) { record("url launcher", r); }
void WindowManagerPluginRegisterWithRegistrar(host::PluginRegistrar *r) { record("window manager", r); }
}

TEST_CASE("plug-ins are registered once each in the fixed order, each with its own registrar")
{
    // The backend core comes after the document database and authentication it sets up.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"document database", "document_database"},
        {"connectivity", "connectivity"},
        {"authentication", "authentication"},
        {"backend core", "backend_core"},
        {"secure storage", "secure_storage"},
        {"hot key", "hot_key"},
        {"screen information", "screen_information"},
        {"share", "share"},
        {"tray", "tray"},
        {"url launcher", "url_launcher"},
        {"window manager", "window_manager"},
    };
    RecordingEngine engine;
    // `ran` is global and lives across cases, so it is emptied before the run it is meant to
    // capture.
    ran.clear();
    host::RegisterNativePlugins(&engine);
    CHECK(ran.size() == expected.size());
    // Bounded by both sizes so that a list that is too short or too long still reports
    // per-position differences without reading past either vector. The size check above reports
    // the difference in length.
    for (size_t i = 0; i < ran.size() && i < expected.size(); ++i) {
        if (ran[i] != expected[i]) {
            std::printf("  position %zu: %s with %s, expected %s with %s\n", i + 1, ran[i].first.c_str(),
                        ran[i].second.c_str(), expected[i].first.c_str(), expected[i].second.c_str());
            CHECK(false);
        }
    }
    // One registrar request per plug-in: a plug-in registered without asking, or one that asks
    // twice, changes this count.
    CHECK(engine.asked.size() == expected.size());
}

TEST_CASE("registration names are distinct")
{
    // Two plug-ins under one name would share one registrar and one channel prefix.
    std::set<std::string> names;
    for (const host::NativePluginEntry &entry : host::kNativePlugins)
        names.insert(entry.registrationName);
    // A repeated name collapses in the set, leaving it smaller than the table.
    CHECK(names.size() == host::kNativePlugins.size());
}

MINI_MAIN()
