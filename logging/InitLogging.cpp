#include "logging/InitLogging.h"

#include "logging/DefaultSettings.h"
#include "logging/PrivateFolder.h"
#include "logging/SettingsLocation.h"
#include "logging/SettingsScreen.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/filter_parser.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/log/utility/setup/from_settings.hpp>
#include <boost/log/utility/setup/settings_parser.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace Qel {

namespace {

namespace fs = boost::filesystem;
namespace logging = boost::log;
namespace sinks = boost::log::sinks;

// Finished log files kept beside the one being written, the oldest removed
// first: the last ten runs that logged anything (errors only, by default),
// or ten full files of a verbose run, and never more than about 11 MiB at
// the default rotation size in a temporary folder others share.
constexpr int kKeptLogFiles = 10;

// Boost.Log prints every record to the console while no sink is registered.
// Settings without a sink (an emptied file, a [Core] section alone) must not
// make the library talk on the console, so one sink that accepts nothing is
// always there.
class SilentBackend : public sinks::basic_sink_backend<sinks::concurrent_feeding> {
public:
    void consume(const logging::record_view&) {}
};

void AddSilentSink() {
    auto sink = boost::make_shared<sinks::unlocked_sink<SilentBackend>>();
    sink->set_filter([](const logging::attribute_value_set&) { return false; });
    logging::core::get()->add_sink(sink);
}

// Why logging was switched off, when it is something the user must hear
// about: a folder or file found unfit for the settings or the log, which may
// have been planted there by someone else.
struct Refusal {
    std::string problem;
};

// The text may hold a path from the environment; control characters would
// reach the terminal as they stand.
std::string Printable(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            c = '?';
        }
    }
    return text;
}

// The one line logging ever prints.
void Warn(const Refusal& refusal) {
    const std::string line = "Warning: logging is switched off: " + Printable(refusal.problem) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The base data folder (made if missing, and taken as the user set it up),
// then "Corvane" and "Qel_SDK", each made if missing and checked. Empty when
// the base folder is not there and cannot be made.
std::optional<Logging::PrivateFolder> OpenSettingsFolder(const std::string& data_home) {
    boost::system::error_code error;
    // The base folder may be missing on a fresh account (~/.local/share);
    // make it like the platform would when asked for the folder.
    fs::create_directories(data_home, error);
    const int base = ::open(data_home.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (base < 0) {
        return std::nullopt;
    }
    const std::string vendor_path = JoinPath(data_home, Logging::kVendorFolder);
    Logging::PrivateFolder vendor = Logging::PrivateFolder::Open(base, Logging::kVendorFolder, vendor_path, 0700);
    ::close(base);
    if (!vendor.Usable()) {
        return vendor;
    }
    return Logging::PrivateFolder::Open(vendor.Fd(), Logging::kProductFolder,
                                        JoinPath(vendor_path, Logging::kProductFolder), 0700);
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The settings file belongs to the user once it exists: O_EXCL guarantees it
// is never replaced, even by a second program starting at the same moment,
// and never written through a symbolic link.
void WriteDefaultSettingsIfMissing(int folder_fd) {
    const std::string_view text = Logging::DefaultSettingsText();
    if (text.empty()) {
        return;
    }
    const int fd = ::openat(folder_fd, Logging::kSettingsFileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const bool written = WriteAll(fd, text);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        // A cut-off file would be read, and kept, on every later run; without
        // it the next run simply tries again.
        ::unlinkat(folder_fd, Logging::kSettingsFileName, 0);
    }
}

// Points the LogFile sink at a checked folder. The text-file sink opens its
// files by name, following whatever it finds, and only when the first record
// comes; so the folder must be one nobody else can write into, it must hold
// nothing under a log file's name that is not a regular file, and the sink
// gets a path that reaches the very folder checked here.
std::optional<Refusal> PlaceLogFile(logging::settings::property_tree_type& sink) {
    const std::string log_folder =
        JoinPath(fs::temp_directory_path().string(), Logging::LogFolderName(static_cast<unsigned long>(::geteuid())));
    const auto configured = sink.get_optional<std::string>("FileName");
    const fs::path resolved(
        Logging::ResolveLogFileName(configured ? std::optional<std::string>(*configured) : std::nullopt, log_folder));
    const std::string file_pattern = resolved.filename().string();
    fs::path folder_path = resolved.parent_path();
    if (folder_path.empty()) {
        folder_path = ".";
    }

    // Folders above the log folder are made as the sink would make them; the
    // log folder itself is made private, whatever the umask.
    boost::system::error_code error;
    if (folder_path.has_parent_path()) {
        fs::create_directories(folder_path.parent_path(), error);
    }
    Logging::PrivateFolder folder = Logging::PrivateFolder::OpenPath(folder_path.string(), 0700);
    if (folder.Status() == Logging::PrivateFolder::State::Unfit) {
        return Refusal{folder.Problem()};
    }
    if (!folder.Usable()) {
        // A folder that cannot be made (a read-only temporary folder) costs
        // the log quietly, as a settings folder that cannot be made does.
        throw std::runtime_error(folder.Problem());
    }
    if (auto planted = folder.FindUnfitEntry(Logging::LogFileGlob(file_pattern))) {
        return Refusal{*planted};
    }
    sink.put("FileName", JoinPath(folder.PinnedPath(), file_pattern));
    // Rotated files stay in the same folder, a bounded number of them,
    // counted with those earlier runs left (so each run that logs goes on
    // from the highest number found). Settings that name a Target keep
    // their own rules.
    if (!sink.get_optional<std::string>("Target")) {
        sink.put("Target", folder.PinnedPath());
        if (!sink.get_optional<std::string>("MaxFiles")) sink.put("MaxFiles", kKeptLogFiles);
        if (!sink.get_optional<std::string>("ScanForFiles")) sink.put("ScanForFiles", "Matching");
    }
    // Held open for the life of the process: the sink's path runs through it.
    folder.Release();
    return std::nullopt;
}

// Reads, screens and applies the settings; false (or an exception) when the
// file cannot be used, a Refusal when the log's place is unfit.
std::variant<bool, Refusal> ConfigureFromSettings(int settings_folder_fd) {
    const std::optional<std::string> text = Logging::ReadSettingsText(settings_folder_fd, Logging::kSettingsFileName);
    if (!text || !Logging::SettingsTextAcceptable(*text)) {
        return false;
    }
    std::istringstream in(*text);
    logging::settings settings = logging::parse_settings(in);

    // The log file keeps its place in the user's log folder unless the user
    // named a folder. A missing LogFile section stays missing: adding only a
    // file name would make the sink incomplete and cost every other sink too.
    auto& tree = settings.property_tree();
    if (auto sink = tree.get_child_optional("Sinks.LogFile")) {
        if (auto refusal = PlaceLogFile(*sink)) {
            return *refusal;
        }
    }

    logging::init_from_settings(settings);
    AddSilentSink();
    return true;
}

void ConfigureOnce() {
    const auto core = logging::core::get();
    try {
        // A sink that fails later (a log folder that vanished, a full disk)
        // must not throw into whichever library thread is logging.
        core->set_exception_handler(logging::make_exception_suppressor());

        const std::string data_home = Logging::DataHome();
        const auto folder = data_home.empty() ? std::nullopt : OpenSettingsFolder(data_home);
        if (!folder || !folder->Usable()) {
            core->set_logging_enabled(false);
            if (folder && folder->Status() == Logging::PrivateFolder::State::Unfit) {
                Warn(Refusal{folder->Problem()});
            }
            return;
        }
        WriteDefaultSettingsIfMissing(folder->Fd());

        logging::register_simple_formatter_factory<logging::trivial::severity_level, char>("Severity");
        logging::register_simple_filter_factory<logging::trivial::severity_level, char>("Severity");
        logging::add_common_attributes();

        const std::variant<bool, Refusal> outcome = ConfigureFromSettings(folder->Fd());
        if (const auto* refusal = std::get_if<Refusal>(&outcome)) {
            core->set_logging_enabled(false);
            Warn(*refusal);
        } else if (!std::get<bool>(outcome)) {
            core->set_logging_enabled(false);
        }
    } catch (...) {
        core->set_logging_enabled(false);
    }
}

}  // namespace

void InitLogging() {
    // Configuring twice would add every sink twice and write each record twice.
    static std::once_flag once;
    std::call_once(once, ConfigureOnce);
}

}  // namespace Qel
