#include "host/windows/native/engine_client.h"

namespace kivo::host {

namespace {
// The engine looks for the app's assets here; the program's asset lookup uses the same
// folder ("data/app_assets" beside the program).
const wchar_t kEngineAssetFolder[] = L"app_assets";
} // namespace

EngineProject::EngineProject(const std::wstring &folder)
    : assetsPath(folder + L"\\" + kEngineAssetFolder), icuDataPath(folder + L"\\icudtl.dat"),
      appLibraryPath(folder + L"\\app.so")
{
}

} // namespace kivo::host
