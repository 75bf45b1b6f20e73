// The file form of the kept record. The reader follows the parser's events and fills the record as they
// come: no document of the whole file is ever built (one takes some twenty times the file's size), only
// one table entry at a time. The writer writes the text straight from the record for the same reason.

#include "claude/state/claude_host_state.hpp"
#include "platform/json_read.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace claude_host_state {
namespace {

using Json = nlohmann::json;

constexpr size_t max_depth = 128;

// Reading fails the whole record on the first fault; the text says where, for tests.
struct Unreadable {
    std::string what;
};

void check(bool ok, std::string_view what) {
    if (!ok) throw Unreadable{"wrong kind: " + std::string(what)};
}

int64_t as_i64(const Json& value, std::string_view what) {
    check(value.is_number_integer(), what);
    if (value.is_number_unsigned()) check(value.get<uint64_t>() <= INT64_MAX, what);
    return value.get<int64_t>();
}

int32_t as_i32(const Json& value, std::string_view what) {
    int64_t wide = as_i64(value, what);
    check(wide >= INT32_MIN && wide <= INT32_MAX, what);
    return static_cast<int32_t>(wide);
}

uint64_t as_u64(const Json& value, std::string_view what) {
    check(value.is_number_unsigned(), what);
    return value.get<uint64_t>();
}

std::string as_string(Json& value, std::string_view what) {
    check(value.is_string(), what);
    return std::move(value.get_ref<std::string&>());
}

bool as_bool(const Json& value, std::string_view what) {
    check(value.is_boolean(), what);
    return value.get<bool>();
}

Session read_session(const Json& value) {
    check(value.is_object(), "sessions");
    Session session;
    if (auto v = value.find("started"); v != value.end()) session.started = as_bool(*v, "started");
    if (auto v = value.find("mark_ms"); v != value.end()) session.mark_ms = as_i64(*v, "mark_ms");
    if (auto v = value.find("own"); v != value.end()) {
        check(v->is_array(), "own");
        session.own.reserve(v->size());
        for (const Json& id : *v) session.own.push_back(as_u64(id, "own"));
    }
    return session;
}

// The keys of one open object, for refusing a repeated one when the object closes: their bytes one after
// another and where each lies, some sixteen bytes a key beside its own.
class KeyBook {
public:
    void add(std::string_view key) {
        m_spans.emplace_back(m_bytes.size(), key.size());
        m_bytes.append(key);
    }

    bool has_repeat() const {
        std::vector<std::string_view> keys;
        keys.reserve(m_spans.size());
        for (auto [at, size] : m_spans) keys.emplace_back(m_bytes.data() + at, size);
        std::sort(keys.begin(), keys.end());
        return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
    }

private:
    std::string m_bytes;
    std::vector<std::pair<size_t, size_t>> m_spans;
};

// What the record does with a member of the root object.
enum class Member { scalar, strings, limits, metas, seen, sessions, runs, unknown };

Member member_of(std::string_view key) {
    static constexpr std::pair<std::string_view, Member> members[] = {
        {"device_id", Member::scalar}, {"org_id", Member::scalar},      {"user_id", Member::scalar},
        {"off", Member::scalar},       {"local_tools", Member::scalar}, {"mode", Member::scalar},
        {"model", Member::scalar},     {"effort", Member::scalar},      {"ultracode", Member::scalar},
        {"sign_in", Member::scalar},   {"folders", Member::strings},    {"awake", Member::strings},
        {"side", Member::strings},     {"ultra_runs", Member::strings}, {"limits", Member::limits},
        {"metas", Member::metas},      {"seen", Member::seen},          {"sessions", Member::sessions},
        {"runs", Member::runs},        {"chosen", Member::strings},
    };
    for (const auto& [name, member] : members)
        if (name == key) return member;
    return Member::unknown;
}

// The parser's events, turned into the record. The levels: 0 outside everything, 1 in the root object, 2 in
// one of its members' arrays or objects, deeper inside one entry of those (built as a small document, then
// taken into the record and dropped). A member of no known name is only checked, never kept.
class KeptReader : public json_read::SaxTypes {
public:
    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) { return value(Json(v)); }
    bool number_integer(number_integer_t v) { return value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return value(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return value(Json(v)); }
    bool string(string_t& v) { return value(Json(std::move(v))); }
    bool binary(binary_t&) { return fail("not json"); }

    bool start_object(size_t) { return open(true); }
    bool start_array(size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        Level& level = m_levels.back();
        if (level.keys) level.keys->add(name);
        if (m_levels.size() == 1) {
            m_member = member_of(name);
            m_member_key = name;
        }
        if (m_levels.size() == 2) m_entry_key = name;
        m_key = std::move(name);
        return true;
    }

    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return fail("not json"); }

    std::expected<Kept, std::string> result() {
        if (m_failure) return std::unexpected(*m_failure);
        if (!m_root_seen) return std::unexpected("not json");
        return std::move(m_kept);
    }

private:
    struct Level {
        std::unique_ptr<KeyBook> keys;  // none for the four maps, whose later repeated key wins
    };

    bool fail(std::string what) {
        if (!m_failure) m_failure = std::move(what);
        return false;
    }

    bool open(bool object) {
        if (m_levels.size() >= max_depth) return fail("too deep");
        const size_t depth = m_levels.size();
        if (depth == 0) {
            if (!object) throw Unreadable{"wrong kind: not an object"};
            m_root_seen = true;
        } else if (depth == 1) {
            open_member(object);
        } else if (m_member != Member::unknown) {
            open_in_entry(object);
        }
        bool map = depth == 1 && object &&
                   (m_member == Member::metas || m_member == Member::seen || m_member == Member::sessions ||
                    m_member == Member::runs);
        m_levels.push_back(Level{object && !map ? std::make_unique<KeyBook>() : nullptr});
        return true;
    }

    bool close() {
        Level& level = m_levels.back();
        if (level.keys && level.keys->has_repeat()) return fail("duplicate key");
        m_levels.pop_back();
        const size_t depth = m_levels.size();
        if (depth == 1) close_member();
        else if (depth >= 2 && m_member != Member::unknown) {
            m_entry_stack.pop_back();
            if (depth == 2) take_entry(std::move(m_entry));
        }
        return true;
    }

    bool value(Json v) {
        const size_t depth = m_levels.size();
        if (depth == 0) throw Unreadable{"wrong kind: not an object"};
        if (depth == 1) take_scalar(std::move(v));
        else if (m_member == Member::unknown) return true;
        else if (depth == 2) take_entry(std::move(v));
        else place(std::move(v));
        return true;
    }

    // --- entries below a member: built as a document of their own ---

    Json* place(Json v) { return json_read::place_in(*m_entry_stack.back(), m_key, std::move(v)); }

    void open_in_entry(bool object) {
        Json fresh = object ? Json::object() : Json::array();
        if (m_levels.size() == 2) {
            m_entry = std::move(fresh);
            m_entry_stack.push_back(&m_entry);
        } else {
            m_entry_stack.push_back(place(std::move(fresh)));
        }
    }

    // --- the members ---

    void open_member(bool object) {
        switch (m_member) {
            case Member::scalar: check(false, m_member_key); break;
            case Member::strings:
            case Member::limits: check(!object, m_member_key); break;
            case Member::metas:
            case Member::seen:
            case Member::sessions:
            case Member::runs: check(object, m_member_key); break;
            case Member::unknown: break;
        }
        m_limits.clear();
    }

    void close_member() {
        if (m_member != Member::limits) return;
        check(m_limits.size() == 4, "limits");
        m_kept.limits = UsageLimits{as_i32(m_limits[0], "limits"), as_i64(m_limits[1], "limits"),
                                    as_i32(m_limits[2], "limits"), as_i64(m_limits[3], "limits")};
        m_limits.clear();
    }

    void take_scalar(Json v) {
        const std::string& key = m_member_key;
        switch (m_member) {
            case Member::unknown: return;
            case Member::scalar: break;
            case Member::limits:
                if (!v.is_null()) check(false, "limits");
                return;
            default: check(false, key); return;
        }
        if (key == "device_id") m_kept.device_id = as_u64(v, key);
        else if (key == "org_id") m_kept.org_id = as_u64(v, key);
        else if (key == "user_id") m_kept.user_id = as_u64(v, key);
        else if (key == "off") m_kept.off = as_bool(v, key);
        else if (key == "local_tools") m_kept.local_tools = as_bool(v, key);
        else if (key == "mode") m_kept.mode = as_string(v, key);
        else if (key == "model") m_kept.model = as_string(v, key);
        else if (key == "effort") m_kept.effort = as_string(v, key);
        else if (key == "ultracode") m_kept.ultracode = v.is_null() ? std::nullopt : std::optional(as_bool(v, key));
        else if (key == "sign_in") m_kept.sign_in = as_i32(v, key);
    }

    void take_entry(Json v) {
        const std::string& key = m_member_key;
        switch (m_member) {
            case Member::strings: {
                std::vector<std::string>& list = key == "folders"  ? m_kept.folders
                                                 : key == "awake"  ? m_kept.awake.edit()
                                                 : key == "chosen" ? m_kept.chosen.edit()
                                                 : key == "side"   ? m_kept.side
                                                                   : m_kept.ultra_runs;
                list.push_back(as_string(v, key));
                break;
            }
            case Member::limits:
                check(m_limits.size() < 4, "limits");
                m_limits.push_back(std::move(v));
                break;
            case Member::metas:
                check(v.is_array() && v.size() == 3, "metas");
                m_kept.metas.edit()[m_entry_key] = Meta{as_string(v[0], "metas"), as_bool(v[1], "metas"), as_i64(v[2], "metas")};
                break;
            case Member::seen: m_kept.seen[m_entry_key] = as_i64(v, "seen"); break;
            case Member::sessions: m_kept.sessions[m_entry_key] = read_session(v); break;
            case Member::runs:
                check(v.is_array() && v.size() == 2, "runs");
                m_kept.runs[m_entry_key] = RunSettings{as_string(v[0], "runs"), as_string(v[1], "runs")};
                break;
            case Member::scalar:
            case Member::unknown: break;
        }
    }

    Kept m_kept;
    bool m_root_seen = false;
    std::vector<Level> m_levels;
    std::string m_key;
    Member m_member = Member::unknown;
    std::string m_member_key;
    std::string m_entry_key;
    Json m_entry;
    std::vector<Json*> m_entry_stack;
    std::vector<Json> m_limits;
    std::optional<std::string> m_failure;
};

// --- writing: as nlohmann's dump of the record (pretty with two spaces, or in one line), without building it ---

class Writer {
public:
    // `depth`: that of a value written alone, as it stands in the whole record.
    explicit Writer(Form form, size_t depth = 0) : m_pretty(form == Form::pretty), m_depth(depth) {}

    std::string take() { return std::move(m_out); }
    size_t at() const { return m_out.size(); }

    void value(std::string_view text) {
        // Paths picked by the person may hold bytes that are not UTF-8; they are written replaced.
        m_out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    void value(int64_t number) { fmt::format_to(std::back_inserter(m_out), "{}", number); }
    void value(uint64_t number) { fmt::format_to(std::back_inserter(m_out), "{}", number); }
    void value(int32_t number) { value(static_cast<int64_t>(number)); }
    void value(bool yes) { m_out += yes ? "true" : "false"; }
    void null() { m_out += "null"; }

    // An open bracket or brace; `empty` writes it closed at once.
    bool open(char bracket, bool empty) {
        if (empty) {
            m_out += bracket;
            m_out += bracket == '[' ? ']' : '}';
            return false;
        }
        m_out += bracket;
        ++m_depth;
        m_first = true;
        return true;
    }
    void close(char bracket) {
        --m_depth;
        newline();
        m_out += bracket;
        m_first = false;
    }
    // Before an element of an array.
    void element() {
        if (!m_first) m_out += ',';
        m_first = false;
        newline();
    }
    // Before a member of an object.
    void key(std::string_view name) {
        element();
        value(name);
        m_out += m_pretty ? ": " : ":";
    }
    template <typename Value>
    void member(std::string_view name, const Value& item) {
        key(name);
        value(item);
    }
    // A short array of mixed values, as the record keeps its tuples.
    template <typename... Values>
    void row(const Values&... items) {
        array(sizeof...(items), [&] { ((element(), value(items)), ...); });
    }

    template <typename Each>
    void array(size_t size, Each&& each) {
        if (!open('[', size == 0)) return;
        each();
        close(']');
    }
    template <typename Each>
    void object(size_t size, Each&& each) {
        if (!open('{', size == 0)) return;
        each();
        close('}');
    }
    void strings(const std::vector<std::string>& list) {
        array(list.size(), [&] {
            for (const auto& item : list) {
                element();
                value(item);
            }
        });
    }

private:
    void newline() {
        if (!m_pretty) return;
        m_out += '\n';
        m_out.append(m_depth * 2, ' ');
    }

    bool m_pretty;
    std::string m_out;
    size_t m_depth;
    bool m_first = true;
};

}  // namespace

std::expected<Kept, std::string> read_kept(std::string_view bytes) {
    KeptReader reader;
    try {
        Json::sax_parse(bytes, &reader, nlohmann::detail::input_format_t::json, true);
    } catch (const Unreadable& fault) {
        return std::unexpected(fault.what);
    } catch (const std::exception&) {
        return std::unexpected("not json");
    }
    auto kept = reader.result();
    // A file may hold more than the program keeps: cut once here, each later change then trims one entry.
    if (kept) {
        bound_tables(*kept);
        tidy_chosen(*kept);
    }
    return kept;
}

std::string render_metas(const std::map<std::string, Meta>& metas, Form form) {
    Writer out(form, 1);
    out.object(metas.size(), [&] {
        for (const auto& [id, meta] : metas) {
            out.key(id);
            out.row(meta.title, meta.pinned, meta.pin_ms);
        }
    });
    return out.take();
}

std::string render_awake(const std::vector<std::string>& awake, Form form) {
    Writer out(form, 1);
    out.strings(awake);
    return out.take();
}

size_t metas_entry_bytes(const std::string& session_id, const Meta& meta) {
    // The entry as render_metas writes it, with its comma.
    Writer out(Form::compact);
    out.key(session_id);
    out.row(meta.title, meta.pinned, meta.pin_ms);
    return out.take().size() + 1;
}

size_t awake_entry_bytes(const std::string& session_id) {
    Writer out(Form::compact);
    out.value(session_id);
    return out.take().size() + 1;
}

// Each entry of the tables, one level in, starts a line of four spaces ("\n" and the indent: 5 bytes) and the
// closing bracket a line of two (3); a title's entry adds ": " for ":" (1), a line of six before each of its
// three values (21) and a line of four before its closing bracket (5).
size_t pretty_metas_extra(size_t entries) { return entries == 0 ? 0 : entries * (5 + 1 + 21 + 5) + 3; }
size_t pretty_awake_extra(size_t entries) { return entries == 0 ? 0 : entries * 5 + 3; }

std::string render_kept(const Kept& kept, Form form) {
    return put_together(render_around(kept, form), render_metas(*kept.metas, form), render_awake(*kept.awake, form),
                        render_awake(*kept.chosen, form));
}

std::string put_together(const Around& around, std::string_view metas, std::string_view awake,
                         std::string_view chosen) {
    const std::string_view text = around.text;
    std::string whole;
    whole.reserve(text.size() + metas.size() + awake.size() + chosen.size());
    whole.append(text.substr(0, around.metas_at));
    whole.append(metas);
    whole.append(text.substr(around.metas_at, around.awake_at - around.metas_at));
    whole.append(awake);
    whole.append(text.substr(around.awake_at, around.chosen_at - around.awake_at));
    whole.append(chosen);
    whole.append(text.substr(around.chosen_at));
    return whole;
}

Around render_around(const KeptBounded& kept, Form form) {
    Around around;
    Writer out(form);
    out.object(1, [&] {
        out.member("device_id", kept.device_id);
        out.member("org_id", kept.org_id);
        out.member("user_id", kept.user_id);
        out.member("off", kept.off);
        out.member("local_tools", kept.local_tools);
        out.member("mode", kept.mode);
        out.member("model", kept.model);
        out.member("effort", kept.effort);
        out.key("ultracode");
        if (kept.ultracode) out.value(*kept.ultracode);
        else out.null();
        out.key("folders");
        out.strings(kept.folders);
        out.key("limits");
        if (kept.limits) {
            const auto& limits = *kept.limits;
            out.row(limits.five_hour_pct, limits.five_hour_resets_ms, limits.week_pct, limits.week_resets_ms);
        } else {
            out.null();
        }
        out.key("metas");
        around.metas_at = out.at();
        out.key("seen");
        out.object(kept.seen.size(), [&] {
            for (const auto& [id, time] : kept.seen) out.member(id, time);
        });
        out.key("awake");
        around.awake_at = out.at();
        out.key("chosen");
        around.chosen_at = out.at();
        out.key("side");
        out.strings(kept.side);
        out.member("sign_in", kept.sign_in);
        out.key("sessions");
        out.object(kept.sessions.size(), [&] {
            for (const auto& [id, session] : kept.sessions) {
                out.key(id);
                out.object(3, [&] {
                    out.member("started", session.started);
                    out.member("mark_ms", session.mark_ms);
                    out.key("own");
                    out.array(session.own.size(), [&] {
                        for (uint64_t own : session.own) {
                            out.element();
                            out.value(own);
                        }
                    });
                });
            }
        });
        out.key("runs");
        out.object(kept.runs.size(), [&] {
            for (const auto& [id, run] : kept.runs) {
                out.key(id);
                out.row(run.model, run.effort);
            }
        });
        out.key("ultra_runs");
        out.strings(kept.ultra_runs);
    });
    around.text = out.take();
    return around;
}

}  // namespace claude_host_state
