// Outside JSON and outside text: the strict reader and the UTF-8 helpers must never crash or hang.
#include "base/json_strict.hpp"
#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto parsed = json_strict::parse(text, 32); parsed && parsed->is_object()) {
        (void)json_strict::get_string(*parsed, "a");
        (void)json_strict::get_u64(*parsed, "b");
    }
    std::string_view cut = utf8::cut(text, size / 2);
    if (!utf8::is_char_boundary(text, cut.size())) std::abort();
    std::string lossy = utf8::lossy(text);
    if (!utf8::is_valid(lossy)) std::abort();
    (void)utf8::trim(text);
    return 0;
}
