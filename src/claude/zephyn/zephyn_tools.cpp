/*
 * Turns one tool call from the assistant into file operations on folders the user has granted.
 * run_call reads the arguments into a map and lets run_tool pick the operation by name; the
 * outcome is either finished content or a request for a dialog, which run_call shows before it
 * answers or tries again. Apart from revoke_grant, tools work on a copy of the grant list, so slow
 * file work holds no lock. Tool names and some default values stand both in the catalogue and in
 * run_tool, and have to be changed together.
 */
#include "claude/zephyn/zephyn_tools.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zephyn_tools {
namespace {

namespace fs = std::filesystem;
using zephyn_files::Failure;
using zephyn_files::GrantError;
using zephyn_files::json_quote;

// Wording shared by several catalogue entries. Tool and ToolArg keep only string views, so the
// texts they point at must live as long as the program, as these constants and the literals below
// do.
constexpr std::string_view grant_id_text = "id гранта из list_grants";
constexpr std::string_view inside_path_text = "относительный путь внутри гранта";
constexpr std::string_view file_path_text = "относительный путь к файлу";
constexpr std::string_view not_chosen_text = "Пользователь не выбрал папку (диалог отменён).";
// The placeholder takes the grant's name. run_call passes this through fmt::runtime, so a wrong
// placeholder would show up as an exception at run time and not when compiling.
constexpr std::string_view refused_format = "Пользователь не разрешил менять файлы в папке «{}».";

// The empty last field leaves the default as monostate, which means that the argument has none.
ToolArg grant_id_arg() { return ToolArg{"grant_id", grant_id_text, ArgType::string, true, {}}; }
ToolArg required_string(std::string_view name, std::string_view description) {
    return ToolArg{name, description, ArgType::string, true, {}};
}

// Each name here must match a comparison in run_tool, or the call ends as an unknown tool.
// Defaults are written as string_view or int64_t so that the ArgDefault variant takes the intended
// alternative. The catalogue only describes them: run_tool applies its own fallbacks when an
// argument is absent.
std::vector<Tool> make_catalogue() {
    return {
        {"attach_folder",
         "Открыть на компьютере пользователя системный выбор папки и выдать доступ к выбранной папке. Используй, "
         "когда пользователь просит прикрепить/подключить папку или дать доступ к директории.",
         {},
         false},
        {"list_grants",
         "Список папок, к которым пользователь дал доступ (гранты). Возвращает grant_id, имя, путь и можно ли в ней "
         "менять файлы.",
         {},
         true},
        {"list_dir",
         "Список содержимого папки внутри гранта. path по умолчанию '.' (корень гранта).",
         {grant_id_arg(), ToolArg{"path", inside_path_text, ArgType::string, false, std::string_view(".")}},
         true},
        {"read_file",
         "Прочитать файл внутри гранта. Текст/код → текст (offset/limit по строкам — срез для больших). Картинки "
         "(png/jpg/webp/gif) → показываются тебе как изображение. Путь относительный; '..' и абсолютные отклоняются.",
         {grant_id_arg(), required_string("path", "относительный путь к файлу внутри гранта"),
          ToolArg{"offset", "с какой строки (0-based); опционально", ArgType::integer, false, {}},
          ToolArg{"limit", "сколько строк вернуть; опционально", ArgType::integer, false, {}}},
         true},
        {"stat",
         "Метаданные файла/папки внутри гранта (тип, размер, время изменения).",
         {grant_id_arg(), required_string("path", inside_path_text)},
         true},
        {"tree",
         "Дерево файлов внутри гранта (ограничено по глубине и числу; .git/node_modules/target и пр. пропускаются).",
         {grant_id_arg(), ToolArg{"path", inside_path_text, ArgType::string, false, std::string_view(".")},
          ToolArg{"max_depth", "глубина", ArgType::integer, false, int64_t{6}},
          ToolArg{"max_entries", "записей не больше", ArgType::integer, false, int64_t{2000}}},
         true},
        {"search",
         "Поиск подстроки (без учёта регистра) по именам и содержимому текстовых файлов внутри гранта.",
         {grant_id_arg(), required_string("query", "что искать"),
          ToolArg{"max_results", "совпадений не больше", ArgType::integer, false, int64_t{50}}},
         true},
        {"revoke_grant", "Отозвать доступ к папке по grant_id.", {grant_id_arg()}, false},
        {"create_dir",
         "Создать папку (с родителями) внутри гранта.",
         {grant_id_arg(), required_string("path", "относительный путь новой папки")},
         false},
        {"write_file",
         "Записать/перезаписать текстовый файл внутри гранта (атомарно; родитель создаётся).",
         {grant_id_arg(), required_string("path", file_path_text), required_string("content", "текст файла")},
         false},
        {"append_file",
         "Дописать текст в КОНЕЦ файла внутри гранта (создать, если нет). Для логов/заметок без перезаписи.",
         {grant_id_arg(), required_string("path", file_path_text), required_string("content", "что дописать")},
         false},
        {"copy",
         "Скопировать файл или папку (рекурсивно) внутри гранта. `to` — конечный путь ЛИБО существующая папка (тогда "
         "копия ложится внутрь под тем же именем). Существующее назначение не перезаписывается.",
         {grant_id_arg(), required_string("from", "что копировать"), required_string("to", "куда")},
         false},
        {"move",
         "Переместить/переименовать файл или папку внутри гранта. `to` — конечный путь с именем ЛИБО существующая "
         "папка-назначение (тогда внутрь под тем же именем; родители создаются). Существующее назначение не "
         "перезаписывается.",
         {grant_id_arg(), required_string("from", "что переместить"), required_string("to", "куда")},
         false},
        {"delete",
         "Удалить файл/папку внутри гранта. По умолчанию — в Корзину (обратимо). permanent=true — стереть навсегда "
         "(только файл или ПУСТАЯ папка).",
         {grant_id_arg(), required_string("path", inside_path_text),
          ToolArg{"permanent", "true → стереть навсегда; иначе в Корзину", ArgType::boolean, false, false}},
         false},
    };
}

Content text(std::string value, bool is_error = false) {
    return Content{{zephyn_files::ContentItem(std::move(value))}, is_error};
}
Content error_text(std::string value) { return text(std::move(value), true); }

// Gives an empty name when the id is not in the list, so callers need no separate check.
std::string grant_name(const zephyn_files::Grants& grants, std::string_view id) {
    auto found = std::find_if(grants.begin(), grants.end(), [&](const auto& grant) { return grant.id == id; });
    return found == grants.end() ? std::string() : found->name;
}

// A failed operation: a grant that may not be changed asks for the person's consent; anything else is an
// error text.
ToolOutcome failed(const Failure& failure, const zephyn_files::Grants& grants, std::string_view grant_id) {
    // The id and name are copied into the outcome because run_call reads them after its copy of
    // the grants has gone out of scope.
    if (failure == Failure(GrantError::read_only)) {
        return NeedsWriteConsent{std::string(grant_id), grant_name(grants, grant_id)};
    }
    return error_text(zephyn_files::failure_text(failure));
}

// Shared ending for the operations that answer with one string: success becomes a single text
// item, and an error goes through failed, which may turn it into a consent request.
ToolOutcome from_text(const zephyn_files::Result<std::string>& result, const zephyn_files::Grants& grants,
                      std::string_view grant_id) {
    if (!result) return failed(result.error(), grants, grant_id);
    return text(*result);
}

// Builds the JSON by hand. Doubled braces are fmt's escape for a single one, and json_quote
// supplies the quoted strings. The separator goes before each entry but the first, so an empty
// list gives {"grants": []}.
std::string grants_text(const zephyn_files::Grants& grants) {
    std::string out = "{\"grants\": [";
    for (size_t at = 0; at < grants.size(); ++at) {
        const auto& grant = grants[at];
        if (at > 0) out += ", ";
        out += fmt::format("{{\"grant_id\": {}, \"name\": {}, \"display_path\": {}, \"writable\": {}}}",
                           json_quote(grant.id), json_quote(grant.name),
                           json_quote(zephyn_files::display_path(grant.root)), grant.writable);
    }
    return out + "]}";
}

// Tells an absent argument from one of the wrong kind: no offset gives nullopt, while an offset
// sent as the string "5" gives 0. read_file relies on this for offset and limit.
std::optional<int64_t> present_integer(const ArgMap& args, std::string_view name) {
    auto found = args.find(name);
    if (found == args.end()) return std::nullopt;
    const auto* value = std::get_if<int64_t>(&found->second);
    return value ? *value : 0;
}

// Unlike present_integer, treats a value of the wrong kind as absent, so the string "5" gives
// nullopt here and not 0.
std::optional<int64_t> integer_or_none(const ArgMap& args, std::string_view name) {
    auto found = args.find(name);
    if (found == args.end()) return std::nullopt;
    const auto* value = std::get_if<int64_t>(&found->second);
    if (!value) return std::nullopt;
    return *value;
}

}  // namespace

ArgMap arg_map(const std::vector<Arg>& args) {
    ArgMap map;
    // Assigning through operator[] is what lets a later duplicate win; emplace would keep the
    // first value.
    for (const Arg& arg : args) map[arg.name] = arg.value;
    return map;
}

std::string string_arg(const ArgMap& args, std::string_view name) {
    // The map's transparent comparator lets find take the string_view without building a
    // std::string.
    auto found = args.find(name);
    if (found == args.end()) return {};
    const auto* value = std::get_if<std::string>(&found->second);
    return value ? *value : std::string();
}

int64_t integer_arg(const ArgMap& args, std::string_view name, int64_t fallback) {
    // The fallback covers both an absent argument and one that is not an integer.
    return integer_or_none(args, name).value_or(fallback);
}

bool boolean_arg(const ArgMap& args, std::string_view name) {
    auto found = args.find(name);
    if (found == args.end()) return false;
    const auto* value = std::get_if<bool>(&found->second);
    // Only a real boolean true counts. For delete, permanent sent as the string "true" reads as
    // false, so the request is not treated as permanent.
    return value && *value;
}

std::string_view type_word(ArgType type) {
    switch (type) {
        case ArgType::string: return "string";
        case ArgType::integer: return "integer";
        case ArgType::boolean: return "boolean";
    }
    // Reached only by a value outside the enumerators.
    return "string";
}

const std::vector<Tool>& catalogue() {
    // Built on the first call, which C++ makes thread-safe for a local static, and then shared, so
    // the returned reference stays valid for later callers.
    static const std::vector<Tool> tools = make_catalogue();
    return tools;
}

ToolOutcome run_tool(zephyn_files::Grants& grants, std::string_view name, const ArgMap& args, const fs::path& trash,
                     const zephyn_files::KeepGoing& keep_going) {
    // An empty keep_going skips this check; run_call passes one for revoke_grant.
    if (keep_going && !keep_going()) return error_text("stopped");
    const std::string grant_id = string_arg(args, "grant_id");
    // An empty path is the grant's root.
    const std::string given = string_arg(args, "path");
    const std::string path = given.empty() ? std::string(1, '.') : given;

    // Only a marker is returned. The picker blocks and needs the asker, so run_call does that
    // part.
    if (name == "attach_folder") return AttachFolder{};
    if (name == "list_grants") return text(grants_text(grants));
    if (name == "list_dir") return from_text(zephyn_files::list_dir(grants, grant_id, path), grants, grant_id);
    if (name == "read_file") {
        // The result is a list of content items and not one string, so it is wrapped here instead
        // of by from_text.
        auto read = zephyn_files::read_file(grants, grant_id, path, present_integer(args, "offset"),
                                            present_integer(args, "limit"));
        if (!read) return failed(read.error(), grants, grant_id);
        return Content{std::move(*read), false};
    }
    if (name == "stat") return from_text(zephyn_files::stat_path(grants, grant_id, path), grants, grant_id);
    if (name == "tree") {
        // The numbers 6 and 2000 repeat the defaults announced in the catalogue; keep both places
        // equal.
        return from_text(zephyn_files::list_entries(grants, grant_id, path, integer_arg(args, "max_depth", 6),
                                                    integer_arg(args, "max_entries", 2000), keep_going),
                         grants, grant_id);
    }
    if (name == "search") {
        // An absent max_results is handed on as nullopt, so the limit used in that case is decided
        // inside search.
        return from_text(zephyn_files::search(grants, grant_id, string_arg(args, "query"),
                                              integer_or_none(args, "max_results"), keep_going),
                         grants, grant_id);
    }
    if (name == "revoke_grant") {
        // Comparing the sizes shows whether anything was erased. An unknown id is no error and
        // answers {"revoked": false}.
        size_t before = grants.size();
        std::erase_if(grants, [&](const zephyn_scope::KeptGrant& grant) { return grant.id == grant_id; });
        return text(fmt::format("{{\"revoked\": {}}}", grants.size() != before));
    }
    if (name == "create_dir") return from_text(zephyn_files::create_dir(grants, grant_id, path), grants, grant_id);
    // Both tools share one writer; the last argument is true for append_file and false for
    // write_file.
    if (name == "write_file" || name == "append_file") {
        return from_text(
            zephyn_files::write_text(grants, grant_id, path, string_arg(args, "content"), name == "append_file"),
            grants, grant_id);
    }
    if (name == "copy") {
        return from_text(
            zephyn_files::copy_path(grants, grant_id, string_arg(args, "from"), string_arg(args, "to"), keep_going),
            grants, grant_id);
    }
    if (name == "move") {
        return from_text(zephyn_files::move_path(grants, grant_id, string_arg(args, "from"), string_arg(args, "to")),
                         grants, grant_id);
    }
    if (name == "delete") {
        return from_text(zephyn_files::delete_path(grants, grant_id, path, boolean_arg(args, "permanent"), trash),
                         grants, grant_id);
    }
    return error_text(fmt::format("Unknown tool: {}", name));
}

// Loops so that a tool stopped by a read-only grant can run again. For write_file on such a grant,
// the first pass returns NeedsWriteConsent, a yes marks the kept grant writable, and the second
// pass copies the changed list and writes.
Content run_call(std::string_view name, const std::vector<Arg>& args, const CallSeams& seams) {
    const ArgMap map = arg_map(args);
    auto still_wanted = [&] { return !seams.still_wanted || seams.still_wanted(); };
    bool consent_given = false;
    while (true) {
        if (!still_wanted()) return error_text("stopped");
        ToolOutcome outcome;
        if (name == "revoke_grant") {
            // Revoking must change the kept list itself, so the lock is held for the whole step.
            // The earlier list is compared afterwards, so an unknown id causes no save.
            auto state = zephyn_scope::lock_state();
            const zephyn_files::Grants before = state->grants;
            outcome = run_tool(state->grants, name, map, seams.trash, {});
            if (state->grants != before && seams.save) seams.save(*state);
        } else {
            // The lock is a temporary that ends with this statement, before the tool runs. Copying
            // anew on each pass is what lets the second one see the grant as writable.
            zephyn_files::Grants copy = zephyn_scope::lock_state()->grants;
            outcome = run_tool(copy, name, map, seams.trash, still_wanted);
        }
        if (auto* content = std::get_if<Content>(&outcome)) return std::move(*content);
        if (std::holds_alternative<AttachFolder>(outcome)) {
            std::optional<zephyn_scope::KeptGrant> grant;
            // Without an asker the grant stays empty, which gives the same answer as a cancelled
            // picker. That answer is plain text, not an error.
            if (seams.asker) grant = seams.asker->attach_folder();
            if (!grant) return text(std::string(not_chosen_text));
            return text(fmt::format("{{\"attached\": [{{\"grant_id\": {}, \"name\": {}, \"display_path\": {}}}]}}",
                                    json_quote(grant->id), json_quote(grant->name),
                                    json_quote(zephyn_files::display_path(grant->root))));
        }
        const auto& needs = std::get<NeedsWriteConsent>(outcome);
        // A grant still read-only after a yes ends the call here; without this check the dialog
        // would come up again on each pass.
        if (consent_given) return error_text("read_only");
        std::string shown;
        {
            // The path is looked up in the kept list, since the outcome carries only id and name.
            // If the grant has gone meanwhile, the path stays empty.
            auto state = zephyn_scope::lock_state();
            for (const auto& grant : state->grants) {
                if (grant.id == needs.grant_id) {
                    shown = zephyn_files::display_path(grant.root);
                    break;
                }
            }
        }
        // The dialog is open with no lock held.
        const bool yes = seams.asker && seams.asker->ask_write_consent(needs.grant_name, shown);
        if (!yes) return error_text(fmt::format(fmt::runtime(refused_format), needs.grant_name));
        // The dialog may have been open for a long time. Checking again keeps an abandoned call
        // from making the folder writable.
        if (!still_wanted()) return error_text("stopped");
        {
            // The list may have changed while the dialog was open, so the grant is found again by
            // id. If another call has already made it writable, nothing changes and nothing is
            // saved.
            auto state = zephyn_scope::lock_state();
            bool changed = false;
            for (auto& grant : state->grants) {
                if (grant.id == needs.grant_id && !grant.writable) {
                    grant.writable = true;
                    changed = true;
                }
            }
            if (changed && seams.save) seams.save(*state);
        }
        consent_given = true;
    }
}

}  // namespace zephyn_tools
