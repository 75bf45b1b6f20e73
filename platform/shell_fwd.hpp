#pragma once
// The shell's types by name, for headers that only pass them by reference: shell.hpp brings
// nlohmann/json into every file that includes it.

namespace shell {

class App;
class Window;
class Builder;
struct Plugin;
struct RunEvent;
struct Invoke;

}  // namespace shell
