# Writes OUT, a C++ file that holds every page script of SCRIPTS (a ';' list of .js files) as text,
# looked up by file name without the extension: the function page_script of namespace NAMESPACE, declared
# in HEADER. FOLDER names the scripts' folder in the file's first line.
set(text "// Generated from ${FOLDER} at build time; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\nstruct Embedded {\n    std::string_view name;\n    std::string_view text;\n};\nconstexpr Embedded embedded[] = {\n")
foreach(script IN LISTS SCRIPTS)
  get_filename_component(name "${script}" NAME_WE)
  file(READ "${script}" body)
  string(APPEND text "    {\"${name}\", R\"murmurly_js(${body})murmurly_js\"},\n")
endforeach()
string(APPEND text "};\n}  // namespace\n\nstd::string_view page_script(std::string_view name) {\n    for (const Embedded& script : embedded)\n        if (script.name == name) return script.text;\n    return {};\n}\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
