#include "log_module_table.h"

namespace core_log {
namespace {

struct log_module_entry {
    std::uint32_t id;
    const char* name;
};

// The stored order is part of the table: 42 and 44 stand before 35. Names carry no '_'
// or ';', because a filter's module part can hold neither.
constexpr log_module_entry LOG_MODULE_TABLE[] = {
    {1, "Launcher"},       {2, "DnsGate"},      {3, "Updater"},      {4, "Installer"},
    {10, "Shell"},         {11, "Browser"},     {12, "Mailer"},      {13, "Chat"},
    {14, "Downloader"},    {15, "Scheduler"},   {16, "Settings"},    {17, "NetProbe"},
    {20, "Storage"},       {21, "CryptoSvc"},   {22, "Renderer"},    {23, "AudioSvc"},
    {24, "VideoSvc"},      {25, "InputSvc"},    {26, "PrintSvc"},    {27, "ScanSvc"},
    {28, "SyncAgent"},     {29, "BackupAgent"}, {30, "SearchSvc"},   {31, "Indexer"},
    {32, "CrashReporter"}, {33, "Metrics"},     {42, "LicenseSvc"},  {44, "PluginHost"},
    {35, "ServiceHost"},   {100, "TrayIcon"},   {101, "HelpViewer"},
};
static_assert(sizeof(LOG_MODULE_TABLE) / sizeof(LOG_MODULE_TABLE[0]) == 31);

constexpr bool names_fit() noexcept {
    for (const log_module_entry& entry : LOG_MODULE_TABLE) {
        std::size_t length = 0;
        while (entry.name[length] != '\0') {
            ++length;
        }
        if (length > LOG_MODULE_NAME_MAX) {
            return false;
        }
    }
    return true;
}
static_assert(names_fit(), "a module name longer than the line buffer allows for");

constexpr const char UNKNOWN_MODULE_NAME[] = "Unknown";

}  // namespace

const char* find_module_name(std::uint32_t module_id) noexcept {
    for (const log_module_entry& entry : LOG_MODULE_TABLE) {
        if (entry.id == module_id) {
            return entry.name;
        }
    }
    return UNKNOWN_MODULE_NAME;
}

}  // namespace core_log
