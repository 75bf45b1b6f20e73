# Every outside library the project builds with, as targets. Modules link what they use.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(Protobuf REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/proto.cmake)
find_package(simdjson REQUIRED)

find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The same-site rules never take a public suffix as a shared parent.
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
find_library(SNAPPY_LIBRARY snappy REQUIRED)
find_library(LEVELDB_LIBRARY leveldb REQUIRED)
# Screen sharing: BGRA to I420 and scaling with libyuv (no pkg-config file in Debian), H.264 with openh264.
find_library(YUV_LIBRARY yuv REQUIRED)
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# Previews of images in session folders: decoded, scaled and written as JPEG in process.
pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
find_package(benchmark REQUIRED)
# The media room client's WebRTC stack; libnice to keep a loopback room's candidates on loopback.
pkg_check_modules(GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0
                  gstreamer-app-1.0 gstreamer-rtp-1.0 gstreamer-video-1.0 nice)

# Full Unicode case mapping for the sessions search.
find_package(ICU REQUIRED COMPONENTS uc)
