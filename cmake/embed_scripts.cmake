# Writes OUT, a C++ file that holds every page script of SCRIPTS (a ';' list of .js files) as text,
# looked up by file name without the extension.
set(text "// Generated from src/lib/scripts at build time; do not edit.\n#include \"lib/page_scripts.hpp\"\n\nnamespace lib {\nnamespace {\nstruct Embedded {\n    std::string_view name;\n    std::string_view text;\n};\nconstexpr Embedded embedded[] = {\n")
foreach(script IN LISTS SCRIPTS)
  get_filename_component(name "${script}" NAME_WE)
  file(READ "${script}" body)
  string(APPEND text "    {\"${name}\", R\"murmurly_js(${body})murmurly_js\"},\n")
endforeach()
string(APPEND text "};\n}  // namespace\n\nstd::string_view page_script(std::string_view name) {\n    for (const Embedded& script : embedded)\n        if (script.name == name) return script.text;\n    return {};\n}\n\n}  // namespace lib\n")
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
