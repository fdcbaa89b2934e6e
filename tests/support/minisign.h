#pragma once
// Update signatures made by the real minisign program: a key pair without a password, prehashed
// or legacy signatures with a chosen trusted comment.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qvn::testing {

inline std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline void run_or_throw(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

class MinisignKey {
public:
    // Makes a new key pair in `dir` (named by `name`).
    MinisignKey(const std::filesystem::path& dir, const std::string& name)
        : public_file_(dir / (name + ".pub")), secret_file_(dir / (name + ".key")) {
        run_or_throw("minisign -G -W -f -p '" + public_file_.string() + "' -s '" + secret_file_.string() + "'");
        // The second line of the public key file is the key itself.
        std::istringstream lines(read_text_file(public_file_));
        std::getline(lines, public_key_);
        std::getline(lines, public_key_);
    }

    // The one-line Base64 form that the update configuration holds.
    const std::string& public_key() const { return public_key_; }

    // The signature file of `file`: prehashed, or legacy (the bytes themselves signed).
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     const std::string& trusted = "timestamp:1750000000\tfile:installer") const {
        const auto out = file.parent_path() / (file.filename().string() + ".sig-out");
        run_or_throw("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + secret_file_.string() + "' -m '" +
                     file.string() + "' -x '" + out.string() + "' -t '" + trusted + "'");
        std::string text = read_text_file(out);
        std::filesystem::remove(out);
        return text;
    }

    // Signs bytes written to a scratch file in `dir`.
    std::string sign_bytes(const std::filesystem::path& dir, const std::string& bytes, bool legacy = false) const {
        const auto file = dir / "to-sign.bin";
        write_text_file(file, bytes);
        std::string text = sign(file, legacy);
        std::filesystem::remove(file);
        return text;
    }

private:
    std::filesystem::path public_file_;
    std::filesystem::path secret_file_;
    std::string public_key_;
};

// Base64 of bytes (the form the manifest's `signature` takes).
inline std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// A stand-in update installer: a bash script that records, into `record_dir`, the descriptors it
// was started with (those without close-on-exec: bash's own script descriptor is left out) with
// their targets, its argument vector as the script sees it (one per line, $0 first), a copy of
// pending.json from `stage_dir` as it stood at the start, its process id, process group and
// session, then stays `linger_seconds` longer and leaves the file "done".
inline std::string recording_installer(const std::filesystem::path& record_dir, const std::filesystem::path& stage_dir,
                                       double linger_seconds) {
    return "#!/bin/bash\n"
           "rec='" + record_dir.string() + "'\n"
           "stage='" + stage_dir.string() + "'\n"
           "(\n"
           "  for fd in /proc/$$/fd/*; do\n"
           "    n=${fd##*/}\n"
           "    flags=$(sed -n 's/^flags:[[:space:]]*//p' \"/proc/$$/fdinfo/$n\" 2>/dev/null)\n"
           "    [ -n \"$flags\" ] || continue\n"
           "    (( 8#$flags & 8#2000000 )) && continue\n"
           "    echo \"$n $(readlink \"$fd\")\"\n"
           "  done\n"
           ") > \"$rec/fds.tmp\"\n"
           "cp \"$stage/pending.json\" \"$rec/pending.json\" 2>/dev/null\n"
           "printf '%s\\n' \"$0\" \"$@\" > \"$rec/argv\"\n"
           "read -r _ _ _ ppid pgrp sid _ < /proc/$$/stat\n"
           "echo \"$$ $pgrp $sid\" > \"$rec/ids\"\n"
           "mv \"$rec/fds.tmp\" \"$rec/fds\"\n"
           "sleep " + std::to_string(linger_seconds) + "\n"
           "touch \"$rec/done\"\n";
}

} // namespace qvn::testing
