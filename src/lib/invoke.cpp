#include "lib/invoke.hpp"

#include "calls/call_sound.hpp"
#include "platform/system.hpp"
#include "base/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lib {
namespace {

namespace fs = std::filesystem;
using shell::Invoke;
using OrderedJson = nlohmann::ordered_json;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct Origin {
    std::string scheme;
    std::string host;
    uint32_t port = 0;
    bool operator==(const Origin&) const = default;
};

// The tuple origin of an address, or nullopt for an opaque one (data:, about:, file:, a bad address).
std::optional<Origin> origin_of(std::string_view address, int depth = 0) {
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) return std::nullopt;
    std::string scheme = lower(parsed->scheme());
    // A blob's origin is the origin of the address it was made under.
    if (scheme == "blob" && depth == 0) return origin_of(parsed->encoded_path(), 1);
    uint32_t default_port = 0;
    if (scheme == "http" || scheme == "ws") default_port = 80;
    else if (scheme == "https" || scheme == "wss") default_port = 443;
    else return std::nullopt;
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
    Origin origin{scheme, lower(parsed->encoded_host()), default_port};
    if (parsed->has_port()) {
        if (parsed->port().empty()) origin.port = default_port;
        else if (parsed->port_number() == 0 && parsed->port() != "0") return std::nullopt;
        else origin.port = parsed->port_number();
    }
    return origin;
}

// The id header of call_sound_keep counts only as visible ASCII and tab.
std::optional<std::string> header_text(const Invoke& invoke, std::string_view name) {
    std::optional<std::string> value = invoke.header(name);
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    return value;
}

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::string os_error_text(int number) {
    return fmt::format("{} (os error {})", std::strerror(number), number);
}

std::expected<void, std::string> write_whole(const fs::path& file, std::string_view bytes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int failure = errno;
            ::close(fd);
            return std::unexpected(os_error_text(failure));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

constexpr std::string_view not_bytes = "the copy's bytes, raw or an array of bytes";

// The page's copy of the person's ringtone, kept as the one file of the sounds folder.
std::expected<void, std::string> call_sound_keep(const AppContext& context, const Invoke& invoke) {
    // Only the own page writes files: the main window may show a foreign page during sign-in.
    if (!is_own_page(context, invoke)) return std::unexpected("not this page's");
    std::optional<std::string> id = header_text(invoke, "sound-id");

    std::string bytes;
    if (const shell::RawBody* raw = invoke.raw()) {
        if (raw->bytes.size() > call_sound_max_bytes) return std::unexpected(std::string(not_bytes));
        bytes = raw->bytes;
    } else {
        const nlohmann::json& array = *invoke.json();
        if (!array.is_array() || array.size() > call_sound_max_bytes) return std::unexpected(std::string(not_bytes));
        bytes.reserve(array.size());
        for (const nlohmann::json& item : array) {
            if (!item.is_number_integer() || item.get<int64_t>() < 0 || item.get<int64_t>() > 255)
                return std::unexpected(std::string(not_bytes));
            bytes.push_back(static_cast<char>(item.get<int64_t>()));
        }
    }

    if (!id || id->empty() || id->size() > 20 || !all_digits(*id) || bytes.empty())
        return std::unexpected("not a call sound");

    std::optional<fs::path> folder = call_sound::sounds_dir();
    if (!folder) return std::unexpected("no cache directory");
    std::error_code error;
    fs::create_directories(*folder, error);
    if (error) return std::unexpected(os_error_text(error.value()));

    fs::path part = *folder / (*id + ".part");
    fs::path kept = *folder / (*id + ".m4a");
    if (auto written = write_whole(part, bytes); !written) return written;
    if (::rename(part.c_str(), kept.c_str()) != 0) return std::unexpected(os_error_text(errno));

    // One ringtone at a time: everything else in the folder goes.
    for (fs::directory_iterator entry(*folder, error), end; !error && entry != end; entry.increment(error)) {
        if (entry->path().filename() == kept.filename()) continue;
        std::error_code ignored;
        fs::remove_all(entry->path(), ignored);
    }
    return {};
}

OrderedJson app_info(const AppContext& context) {
    OrderedJson info;
    info["name"] = context.product_name;
    info["version"] = context.version;
    info["mode"] = "server_readable";
    info[std::string(shell::shell_name)] = shell::version_text();
    info["os"] = platform::system::os_name();
    info["arch"] = platform::system::arch();
    return info;
}

// An environment variable as the page sees it: unset, empty or not valid text is null.
OrderedJson env_or_null(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return nullptr;
    OrderedJson text = std::string(value);
    try {
        (void)text.dump();
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    }
    return text;
}

OrderedJson desktop_runtime_config() {
    OrderedJson config;
    config["backend"] = env_or_null("QUELLORY_BACKEND");
    config["ws"] = env_or_null("QUELLORY_WS");
    return config;
}

OrderedJson crypto_status() {
    OrderedJson status;
    status["provisioned"] = false;
    status["mode"] = "server_readable";
    status["note"] = "E2E lands in R2; private keys will live host-side, never in the WebView.";
    return status;
}

// call_notice_start's arguments, read in the order of the command's shape.
std::expected<void, std::string> call_notice_start(const AppContext& context, const Invoke& invoke) {
    auto id = invoke.text("id");
    if (!id) return std::unexpected(id.error());
    auto title = invoke.text("title");
    if (!title) return std::unexpected(title.error());
    auto body = invoke.text("body");
    if (!body) return std::unexpected(body.error());
    auto audible = invoke.boolean("audible");
    if (!audible) return std::unexpected(audible.error());
    auto remaining = invoke.whole("remainingMs");
    if (!remaining) return std::unexpected(remaining.error());
    auto sound = invoke.text_or_null("sound");
    if (!sound) return std::unexpected(sound.error());
    if (!is_own_page(context, invoke)) return std::unexpected("not this page's call");
    // The incoming-call notice takes these values over when it exists.
    return {};
}

std::expected<void, std::string> call_notice_stop(const AppContext& context, const Invoke& invoke) {
    auto id = invoke.text("id");
    if (!id) return std::unexpected(id.error());
    if (!is_own_page(context, invoke)) return {};
    // The incoming-call notice stops here when it exists (no id: the current one).
    return {};
}

struct Commands {
    std::mutex mutex;
    std::map<std::string, PageCommand, std::less<>> table;
};

Commands& commands() {
    static Commands* instance = new Commands;  // read by the shell until the process ends
    return *instance;
}

void answer(const Invoke& invoke, const std::expected<void, std::string>& done) {
    if (done) invoke.responder.resolve(nullptr);
    else invoke.responder.reject(done.error());
}

}  // namespace

bool is_own_page(std::string_view frontend_url, std::string_view address) {
    if (frontend_url.empty()) return false;
    std::optional<Origin> frontend = origin_of(frontend_url);
    std::optional<Origin> page = origin_of(address);
    if (!frontend || !page || *frontend != *page) return false;
    auto parsed = boost::urls::parse_uri(address);
    return !parsed->encoded_path().starts_with("/api/");
}

bool is_main_window(const Invoke& invoke) { return invoke.window_label == "main"; }

bool is_own_page(const AppContext& context, const Invoke& invoke) {
    return is_main_window(invoke) && is_own_page(context.frontend_url, invoke.url);
}

void run_command_task(Invoke invoke, std::function<void(Invoke&)> body) {
    runtime::spawn([invoke = std::move(invoke), body = std::move(body)]() mutable {
        try {
            body(invoke);
        } catch (const std::exception& failure) {
            invoke.responder.reject(failure.what());
        }
    });
}

bool dispatch(const AppContext& context, Invoke invoke) {
    const std::string& command = invoke.command;
    if (command == "ping") {
        auto nonce = invoke.text("nonce");
        if (!nonce) invoke.responder.reject(nonce.error());
        else invoke.responder.resolve("pong:" + *nonce);
        return true;
    }
    if (command == "app_info") {
        invoke.responder.resolve(app_info(context));
        return true;
    }
    if (command == "desktop_runtime_config") {
        invoke.responder.resolve(desktop_runtime_config());
        return true;
    }
    if (command == "crypto_status") {
        invoke.responder.resolve(crypto_status());
        return true;
    }
    if (command == "call_notice_start") {
        answer(invoke, call_notice_start(context, invoke));
        return true;
    }
    if (command == "call_notice_stop") {
        answer(invoke, call_notice_stop(context, invoke));
        return true;
    }
    if (command == "call_sound_keep") {
        answer(invoke, call_sound_keep(context, invoke));
        return true;
    }
    PageCommand owned;
    {
        std::lock_guard lock(commands().mutex);
        if (auto found = commands().table.find(command); found != commands().table.end()) owned = found->second;
    }
    if (!owned) return false;
    owned(context, std::move(invoke));
    return true;
}

void register_command(std::string name, PageCommand command) {
    std::lock_guard lock(commands().mutex);
    commands().table[std::move(name)] = std::move(command);
}

bool invoke_handler(Invoke invoke) { return dispatch(app_context(), std::move(invoke)); }

}  // namespace lib
