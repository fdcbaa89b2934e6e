#pragma once
// The update manifest the feed answers with, and version comparison with the running version.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qvn {

// The entry of `platforms` this program takes.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct Artifact {
    std::string url;       // the installer's address
    std::string signature; // its minisign signature file, Base64 or plain
};

struct Manifest {
    std::string version;
    std::string notes;
    std::map<std::string, Artifact> platforms;
    std::map<std::string, std::string> engine; // read and not used
};

// The manifest in a reply text, or none when it is not one: not one JSON object (white space
// around it allowed), `version` missing, a listed key (version, notes, platforms, engine; url,
// signature in an artifact) given twice in one object, or a listed value of another type.
// Other keys are ignored.
std::optional<Manifest> read_manifest(std::string_view text);

// The four numbers of a version text: trimmed, leading "v"s dropped, cut at the first "-" or
// "+", split at ".", each part trimmed and read as a decimal number (0 when it is empty, holds
// anything but digits or overflows), padded with zeros or cut to four.
std::array<std::uint64_t, 4> version_parts(std::string_view version);
// Whether the version is newer than the running one.
bool is_newer_version(std::string_view version);

} // namespace qvn
