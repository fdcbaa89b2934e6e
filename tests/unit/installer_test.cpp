// Installing the AI tools, headless: Node.js with npm and its version gate, npm's failure
// messages, the "http fetch" counter on a virtual clock, the download's size texts and digest
// check, unpacking the Antigravity archive, and the installed packages' versions.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>

#include "setup/installer.h"
#include "setup/locator.h"
#include "setup/refresh.h"
#include "support/test_app.h"
#include "support/test_archive.h"

namespace qvn {

// Declared so that googletest, which finds PrintTo through the argument's namespace, can print
// LaunchSpec values in failure messages.
void PrintTo(const LaunchSpec& launch, std::ostream* os);

namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders, replaces the file's content, and sets mode 0755 or 0644.
// Tests use it both for fake executables (content "elf") and for plain data files.
void write(const fs::path& path, const std::string& content, bool executable = true) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

// The real download cap, which also bounds what the archive unpacks to.
constexpr std::uint64_t kDownloadCap = Limits::Install{}.download_cap;

// An npm-cli.js with this node shebang is what the locators accept as a Node.js npm. An npm that
// is a shell script is refused.
const std::string kNodeScript = "#!/usr/bin/env node\nrequire('../lib/cli.js')\n";

struct NodeTest : ::testing::Test {
    testing::TestApp t;
    // root is the test's temporary folder, and runtime is where a runtime shipped with the program
    // is looked for.
    fs::path root = t.dir.path();
    fs::path runtime = t.app->dirs.program_dir / "runtime";
};

TEST_F(NodeTest, ShippedRuntimeWithItsOwnNpm) {
    // runtime/node wins over runtime/bin/node, and npm is looked for beside the node that won.
    write(runtime / "node", "elf");
    // Neither npm location matches here. runtime/node is present, so only its npm at
    // runtime/lib/node_modules is tried, and that is missing. The copy under bin/lib is not where
    // either node looks, so the result is nothing, with no fall back to bin/node.
    write(runtime / "bin/node", "elf");
    write(runtime / "bin/lib/node_modules/npm/bin/npm-cli.js", kNodeScript);
    EXPECT_EQ(runtime_node(t.app), std::nullopt);

    // With npm at runtime/lib, runtime/node is paired with that script.
    write(runtime / "lib/node_modules/npm/bin/npm-cli.js", kNodeScript);
    EXPECT_EQ(runtime_node(t.app),
              (LaunchSpec{runtime / "node", {(runtime / "lib/node_modules/npm/bin/npm-cli.js").string()}}));

    // <prefix>/bin/node beside <prefix>/lib/node_modules/npm: the path stays as joined.
    fs::remove(runtime / "node");
    // Only bin/node is left. Its npm is looked for at bin/../lib, the same file as before, but the
    // expected path keeps the ".." and is not normalized.
    EXPECT_EQ(runtime_node(t.app),
              (LaunchSpec{runtime / "bin/node", {(runtime / "bin/../lib/node_modules/npm/bin/npm-cli.js").string()}}));
}

TEST_F(NodeTest, NodeAndNpmFromThePath) {
    const fs::path a = root / "a/bin", b = root / "b/bin", c = root / "c/bin";
    // The PATH holds an empty entry between a and b, and the search carries on past it.
    const std::string path = a.string() + "::" + b.string() + ":" + c.string();

    // A folder named node and a node that may not run are no match; folder order decides.
    fs::create_directories(a / "node");
    // a/npm is not executable, so it is not taken as an npm on the PATH.
    write(a / "npm", kNodeScript, /*executable=*/false);
    write(b / "node", "elf");
    write(c / "node", "elf");
    write(root / "c/lib/node_modules/npm/bin/npm-cli.js", kNodeScript);
    // a/node is a folder, so b/node is the first node. c's npm sits beside c/node only, so it does
    // not count for b.
    EXPECT_EQ(node_from_path(path), std::nullopt) << "b's node has no npm beside it and none is on the PATH";

    // npm on the PATH is followed to its script and run with the node found first.
    const fs::path script = root / "npm-home/lib/node_modules/npm/bin/npm-cli.js";
    write(script, kNodeScript);
    // A symlink named npm on the PATH is followed to its script, so the expected path below is the
    // fully resolved one.
    fs::create_symlink(script, c / "npm");
    // The npm from c is run with b/node, the first node found, not with the node in c's own
    // folder.
    EXPECT_EQ(node_from_path(path), (LaunchSpec{b / "node", {fs::canonical(script).string()}}));

    // npm beside the node wins over npm elsewhere on the PATH.
    write(b / "node_modules/npm/bin/npm-cli.js", kNodeScript);
    EXPECT_EQ(node_from_path(path), (LaunchSpec{b / "node", {(b / "node_modules/npm/bin/npm-cli.js").string()}}));

    // npm without node, or an npm that is not a Node.js script, gives nothing.
    EXPECT_EQ(node_from_path(script.parent_path().string()), std::nullopt);
    write(root / "d/node", "elf");
    // An npm that is a shell script is refused even with a node earlier on the PATH.
    write(root / "e/npm", "#!/bin/sh\nexec true\n");
    EXPECT_EQ(node_from_path((root / "d").string() + ":" + (root / "e").string()), std::nullopt);
}

TEST_F(NodeTest, ShippedNodeWithoutNpmFallsBackToThePath) {
    write(runtime / "node", "elf");
    EXPECT_EQ(runtime_node(t.app), std::nullopt);
    // An empty PATH has no folders to search, so the fall back also gives nothing.
    EXPECT_EQ(node_from_path(""), std::nullopt);
}

// Only text starting with an optional '+' and a number below 20 fails. Anything that does not
// start that way passes, including "", "node", " 19.0.0" and "-19.0.0". The major is read from the
// leading digits, so "20abc.1" passes, and majors too large for 32 bits pass as well.
TEST(NodeVersionGate, MajorVersionTwentyOrLater) {
    struct Case {
        const char* version;
        bool ok;
    } cases[] = {
        {"22.11.0", true}, {"20.0.0", true},  {"20", true},      {"18.19.1", false}, {"19", false},
        {"+19.0.0", false}, {"+20.1", true},  {"0.12.0", false}, {"", true},         {"node", true},
        {"20abc.1", true},  {"-19.0.0", true}, {" 19.0.0", true}, {"4294967296.0", true}, {"4294967295", true},
    };
    for (const auto& c : cases) EXPECT_EQ(node_version_text_ok(c.version), c.ok) << '"' << c.version << '"';
}

TEST(NpmRun, FailureMessages) {
    // Builds a finished child run with the given exit code, stderr and timeout flag, and returns
    // its message.
    auto run = [](std::optional<int> code, std::string err, bool timed_out = false) {
        ChildOutput out;
        out.exit_code = code;
        out.stderr = std::move(err);
        out.timed_out = timed_out;
        return npm_failure_message(ChildResult{out});
    };
    const std::string offline = "No internet connection. Connect and try again.";
    const std::string admin = "This computer would not allow the setup. Try again as an administrator.";
    const std::string unfinished = "The setup did not finish. Try again.";
    EXPECT_EQ(npm_failure_message(ChildResult{ChildError::StartFailed}), "The setup could not start on this computer.");
    EXPECT_EQ(npm_failure_message(ChildResult{ChildError::Failed}), unfinished);
    // Exit code 0 means success whatever stderr says, so there is no message.
    EXPECT_EQ(run(0, "npm warn EPERM: operation not permitted"), std::nullopt);
    // A timeout is reported as such before any stderr words are looked at.
    EXPECT_EQ(run(std::nullopt, "npm error network", /*timed_out=*/true), "The setup took too long. Try again.");
    // When stderr holds both a network and a permission word, the offline message wins.
    EXPECT_EQ(run(1, "npm error code EACCES\nnpm error network request failed"), offline);
    for (const char* word : {"ENOTFOUND", "ECONNREFUSED", "getaddrinfo EAI_AGAIN", "ETIMEDOUT", "Network"}) {
        EXPECT_EQ(run(1, std::string("npm error ") + word), offline) << word;
    }
    for (const char* word : {"EACCES", "EPERM", "Permission denied"}) {
        // Permission words lead to the administrator message. Exit code 243 is used for this case.
        EXPECT_EQ(run(243, std::string("npm error ") + word), admin) << word;
    }
    EXPECT_EQ(run(1, "npm error ENOSPC"), "There is not enough free space on this computer.");
    EXPECT_EQ(run(1, "write: No space left on device"), "There is not enough free space on this computer.");
    EXPECT_EQ(run(1, "npm error code E404"), unfinished);
    // No exit code and empty stderr match no word, so this gets the general message.
    EXPECT_EQ(run(std::nullopt, ""), unfinished);  // stopped, e.g. cancelled
}

// Builds the PATH for npm by putting node's folder first with ':' between. An empty PATH keeps the
// separator, leaving an empty last entry. An unset PATH gives the folder alone. When there is no
// usable folder, the PATH comes back unchanged, or "" when it is unset.
TEST(NpmRun, PathPutsNodesFolderFirst) {
    EXPECT_EQ(npm_path_value("/opt/node/bin/node", "/usr/bin:/bin"), "/opt/node/bin:/usr/bin:/bin");
    EXPECT_EQ(npm_path_value("/opt/node/bin/node", ""), "/opt/node/bin:");
    EXPECT_EQ(npm_path_value("/opt/node/bin/node", std::nullopt), "/opt/node/bin");
    // A folder holding ':' cannot stand in a PATH; a bare name has no folder.
    EXPECT_EQ(npm_path_value("/opt/a:b/node", "/usr/bin"), "/usr/bin");
    EXPECT_EQ(npm_path_value("node", "/usr/bin"), "/usr/bin");
    EXPECT_EQ(npm_path_value("node", std::nullopt), "");
}

// FetchCounter counts stderr lines holding exactly "npm http fetch" (case counts). It publishes
// the count as the setup job's size text at most once per 250 ms of the app's clock, measured from
// when it was made. In this trace, lines at 0, 0 and 249 ms are counted but not published. The
// line at 250 ms publishes "4 files". At 450 ms only 200 ms have passed, so nothing is published,
// and at 500 ms it publishes "6 files".
TEST(NpmRun, FetchCountIsPublishedAtMostEveryQuarterSecond) {
    testing::TestApp t;
    auto published = [&] {
        auto job = setup_job(t.app->setup);
        return job ? job->size : std::string("-");
    };
    FetchCounter counter(t.app, ProviderId::claude);
    const std::string fetch = "npm http fetch GET 200 https://registry.npmjs.org/x 12ms (cache miss)";

    counter.on_line(fetch);
    counter.on_line(fetch);  // within the first 250 ms: counted, not published
    t.clock->advance(std::chrono::milliseconds(249));
    counter.on_line(fetch);
    EXPECT_EQ(published(), "-");
    counter.on_line("npm HTTP FETCH GET 200");  // not the exact words
    counter.on_line("npm info run postinstall");
    EXPECT_EQ(counter.count(), 3u);

    t.clock->advance(std::chrono::milliseconds(1));
    counter.on_line(fetch);
    EXPECT_EQ(published(), "4 files");
    EXPECT_EQ(setup_job(t.app->setup),
              (ProgressJob{"engine", "Claude", "Setting up Claude\u2026", "4 files", std::nullopt}));
    EXPECT_EQ(t.shell->events().back().name, "qvn://providers");

    t.clock->advance(std::chrono::milliseconds(200));
    counter.on_line(fetch);
    EXPECT_EQ(published(), "4 files");
    t.clock->advance(std::chrono::milliseconds(50));
    counter.on_line(fetch);
    EXPECT_EQ(published(), "6 files");

    testing::TestApp other;
    // A counter whose first line comes after 250 ms publishes at once, with the singular "1 file"
    // and its own provider's name.
    FetchCounter single(other.app, ProviderId::chatgpt);
    other.clock->advance(std::chrono::milliseconds(300));
    single.on_line(fetch);
    EXPECT_EQ(setup_job(other.app->setup)->size, "1 file");
    EXPECT_EQ(setup_job(other.app->setup)->target, "ChatGPT");
}

// sha512_matches ignores letter case and whitespace around the published text, but the length must
// match exactly. An empty expected digest never matches, not even an empty text.
TEST(GeminiDownload, DigestComparison) {
    const std::string digest(128, 'a');
    EXPECT_TRUE(sha512_matches(digest, std::string(128, 'A') + "\n"));
    EXPECT_TRUE(sha512_matches(digest, " \t" + digest + "\r\n"));
    EXPECT_FALSE(sha512_matches(digest, std::string(127, 'a')));
    EXPECT_FALSE(sha512_matches(digest, std::string(127, 'a') + "b"));
    EXPECT_FALSE(sha512_matches(digest, digest + "a"));
    EXPECT_FALSE(sha512_matches(std::string(), std::string()));
}

// Sizes are shown in whole MB rounded down, so 2 MiB − 1 byte shows as "1 MB". The percent is
// floored: 1 of 3 is 33, and 2 MiB − 1 of 10 MiB is 19. It is capped at 100 when more arrives than
// announced. A total of 0 means unknown, giving no "of" part and no percent.
TEST(GeminiDownload, SizeTextAndPercent) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    struct Case {
        std::uint64_t done, total;
        const char* size;
        std::optional<std::uint8_t> percent;
    } cases[] = {
        {MiB, 3 * MiB, "1 MB of 3 MB", 33},
        {2 * MiB - 1, 10 * MiB, "1 MB of 10 MB", 19},
        {5 * MiB, 5 * MiB, "5 MB of 5 MB", 100},
        {6 * MiB, 5 * MiB, "6 MB of 5 MB", 100},  // the server said less than it sent
        {7 * MiB + 5, 0, "7 MB", std::nullopt},
        {512 * MiB, 512 * MiB, "512 MB of 512 MB", 100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download_size_text(c.done, c.total), c.size);
        EXPECT_EQ(download_percent(c.done, c.total), c.percent) << c.size;
    }
}

// A .tar.gz made with libarchive: each member a name, a kind and content (the link target for links).
struct Member {
    std::string name;
    unsigned kind = AE_IFREG;
    // Holds the file's bytes for a regular member, the target for a symlink, or the earlier
    // member's name for a hard link.
    std::string content;
    bool hardlink = false;
};

// Writes a gzip-compressed pax archive with every member at mode 0755. A hard link is written as a
// regular entry with a link name and size 0. A folder gets size 0. Only a regular file without a
// link gets its content as data.
void make_archive(const fs::path& path, const std::vector<Member>& members) {
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_new(), &archive_write_free);
    archive_write_add_filter_gzip(out.get());
    archive_write_set_format_pax_restricted(out.get());
    ASSERT_EQ(archive_write_open_filename(out.get(), path.c_str()), ARCHIVE_OK);
    for (const auto& m : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, m.name.c_str());
        archive_entry_set_perm(entry, 0755);
        if (m.hardlink) {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, m.content.c_str());
            archive_entry_set_size(entry, 0);
        } else if (m.kind == AE_IFLNK) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, m.content.c_str());
        } else {
            archive_entry_set_filetype(entry, m.kind);
            // The size in the header must equal the bytes written for the entry below.
            archive_entry_set_size(entry, m.kind == AE_IFREG ? static_cast<la_int64_t>(m.content.size()) : 0);
        }
        archive_write_header(out.get(), entry);
        if (m.kind == AE_IFREG && !m.hardlink) archive_write_data(out.get(), m.content.data(), m.content.size());
        archive_entry_free(entry);
    }
    // Closing writes what is still buffered, including the gzip end. The unique_ptr then frees the
    // writer.
    archive_write_close(out.get());
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes. A missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// unpack_agy writes only a regular member named antigravity (a leading "./" is allowed) to the
// target, with mode 0755, and skips all other members. A missing or repeated member, or a link,
// folder or path through a link, is refused with one general message and no target.
TEST(GeminiDownload, OnlyThePlainAntigravityMemberIsWritten) {
    testing::TempDir dir;
    const fs::path bin = dir / "engine/bin";
    fs::create_directories(bin);
    const fs::path target = bin / "agy";
    const std::string tool = "#!/bin/sh\necho agy\n";

    struct Case {
        const char* what;
        std::vector<Member> members;
        bool ok;
    } cases[] = {
        {"one member", {{"antigravity", AE_IFREG, tool}}, true},
        {"beside others, named with ./",
         {{"README", AE_IFREG, "x"}, {"../escape", AE_IFREG, "x"}, {"/abs", AE_IFREG, "x"}, {"./antigravity", AE_IFREG, tool}},
         true},
        {"missing", {{"agy", AE_IFREG, tool}}, false},
        {"twice", {{"antigravity", AE_IFREG, tool}, {"antigravity", AE_IFREG, "#!/bin/sh\n"}}, false},
        {"a symbolic link", {{"antigravity", AE_IFLNK, "/bin/sh"}}, false},
        {"a hard link", {{"other", AE_IFREG, tool}, {"antigravity", AE_IFREG, "other", true}}, false},
        {"a folder", {{"antigravity", AE_IFDIR, ""}}, false},
        {"a link, then a file through it", {{"sub", AE_IFLNK, dir.path().string()}, {"sub/antigravity", AE_IFREG, tool}},
         false},
    };
    for (const auto& c : cases) {
        // Removing the target each round keeps a file from an earlier case from passing a later
        // one.
        fs::remove(target);
        const fs::path archive = dir / "agy.tar.gz";
        make_archive(archive, c.members);
        const auto message = unpack_agy(archive, target, kDownloadCap);
        EXPECT_EQ(message.has_value(), !c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(read_all(target), tool) << c.what;
            EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755)) << c.what;
        } else {
            EXPECT_EQ(*message, "That AI could not be set up. Try again.") << c.what;
            EXPECT_FALSE(fs::exists(target)) << c.what;
        }
        // Nothing else was written anywhere: the folder holds the archive and at most the tool.
        std::vector<std::string> bin_files;
        // Listing bin shows that no temporary or partial files are left: only agy after success,
        // nothing after a refusal.
        for (const auto& entry : fs::directory_iterator(bin)) bin_files.push_back(entry.path().filename());
        EXPECT_EQ(bin_files, c.ok ? std::vector<std::string>{"agy"} : std::vector<std::string>{}) << c.what;
        EXPECT_FALSE(fs::exists(dir / "escape") || fs::exists(dir / "antigravity") || fs::exists("/abs")) << c.what;
    }

    // A damaged archive is refused, and an existing tool stays as it was.
    write(target, "old tool");
    const fs::path archive = dir / "agy.tar.gz";
    make_archive(archive, {{"antigravity", AE_IFREG, std::string(200000, 'x')}});
    // Cutting the archive in half breaks the gzip stream partway through the member's data.
    fs::resize_file(archive, fs::file_size(archive) / 2);
    EXPECT_TRUE(unpack_agy(archive, target, kDownloadCap));
    // The refused unpack leaves the existing tool's content in place.
    EXPECT_EQ(read_all(target), "old tool");
    write(archive, "not an archive");
    EXPECT_TRUE(unpack_agy(archive, target, kDownloadCap));
}

// The cap limits unpacked bytes, with sparse holes counted as written. Exactly the cap passes and
// one byte over fails. Sizes declared by other members count too, so README plus antigravity fail
// even though antigravity alone (cap/2+1) is under the cap.
TEST(GeminiDownload, TheToolMayNotUnpackToMoreThanTheCapHolesIncluded) {
    testing::TempDir dir;
    const fs::path bin = dir / "engine/bin";
    fs::create_directories(bin);
    const fs::path target = bin / "agy";
    const fs::path archive = dir / "agy.tar.gz";
    const std::string too_large = "That AI was larger than QVN expected, so it was not set up.";
    constexpr std::uint64_t cap = 300 * 1024;

    struct Case {
        const char* what;
        std::string archive;
        std::uint64_t cap;
        bool ok;
    };
    const std::string plain_at_cap = std::string(cap, 'p');
    // A few hundred bytes that unpacked the whole hole as zeros.
    const std::string over_the_real_cap = testing::make_sparse_tar_gz("antigravity", kDownloadCap + 1);
    // The whole archive is under 512 bytes yet unpacks past the real cap, so only the unpacked
    // size can refuse it.
    EXPECT_LT(over_the_real_cap.size(), 512u);
    Case cases[] = {
        {"a plain member of exactly the cap",
         testing::make_tar_gz({testing::file_member("antigravity", plain_at_cap)}), cap, true},
        {"a plain member one byte over",
         testing::make_tar_gz({testing::file_member("antigravity", plain_at_cap + "p")}), cap, false},
        {"a sparse member of exactly the cap", testing::make_sparse_tar_gz("antigravity", cap), cap, true},
        {"a sparse member one byte over", testing::make_sparse_tar_gz("antigravity", cap + 1), cap, false},
        {"a sparse member of exactly the cap that ends in a hole", testing::make_sparse_tar_gz("antigravity", cap, 0),
         cap, true},
        {"a sparse member one byte over that ends in a hole", testing::make_sparse_tar_gz("antigravity", cap + 1, 0),
         cap, false},
        {"a sparse map that writes past what the member declares",
         testing::make_lying_sparse_tar("antigravity", 100, cap), cap, false},
        {"members that together declare more than the cap",
         testing::make_tar_gz({testing::file_member("README", std::string(cap / 2, 'r')),
                               testing::file_member("antigravity", std::string(cap / 2 + 1, 'p'))}),
         cap, false},
        {"a sparse member one byte over the real cap", over_the_real_cap, kDownloadCap, false},
    };
    // Each case overwrites the archive as plain data (mode 0644) and unpacks it with that case's
    // cap.
    for (const auto& c : cases) {
        write(archive, c.archive, false);
        const auto message = unpack_agy(archive, target, c.cap);
        EXPECT_EQ(message.value_or(""), c.ok ? "" : too_large) << c.what;
        if (c.ok) {
            // On success the file is exactly the cap long, holes included.
            EXPECT_EQ(fs::file_size(target), c.cap) << c.what;
        } else {
            // Nothing of a refused member is left.
            EXPECT_TRUE(fs::is_empty(bin)) << c.what;
        }
        fs::remove(target);
    }

    // A sparse member reads back as zeros with its data in place.
    write(archive, testing::make_sparse_tar_gz("antigravity", 3 * 4096 + 5), false);
    ASSERT_EQ(unpack_agy(archive, target, cap), std::nullopt);
    EXPECT_EQ(read_all(target), std::string(3 * 4096 + 4, '\0') + "x");
    // A hole at the end is part of the file too.
    write(archive, testing::make_sparse_tar_gz("antigravity", 20000, 5000), false);
    ASSERT_EQ(unpack_agy(archive, target, cap), std::nullopt);
    const std::string unpacked = read_all(target);
    EXPECT_EQ(unpacked.size(), 20000u);
    EXPECT_TRUE(unpacked == std::string(5000, '\0') + "x" + std::string(20000 - 5001, '\0'));
}

// Only claude and chatgpt have pinned packages. read_package_version returns the package text to
// install when the installed version differs from the pin, whether older, newer, or only different
// by a leading space. It returns nothing when the package is missing, or when its manifest is not
// valid JSON, not an object, not valid UTF-8, or has no string version.
TEST(ToolRefresh, InstalledVersionAgainstThePin) {
    testing::TempDir dir;
    const fs::path engine = dir.path();
    const PinnedPackage claude = *pinned_package(ProviderId::claude);
    const fs::path manifest = engine / "lib/node_modules/@anthropic-ai/claude-code/package.json";
    EXPECT_EQ(package_text(claude), "@anthropic-ai/claude-code@2.1.215");
    EXPECT_EQ(package_text(*pinned_package(ProviderId::chatgpt)), "@openai/codex@0.149.0");
    EXPECT_EQ(pinned_package(ProviderId::gemini), std::nullopt);

    EXPECT_EQ(read_package_version(engine, claude), std::nullopt) << "not installed";
    struct Case {
        std::string text;
        std::optional<std::string> wanted;
    } cases[] = {
        {R"({"name":"@anthropic-ai/claude-code","version":"2.1.215"})", std::nullopt},
        {R"({"version":"2.1.200"})", "@anthropic-ai/claude-code@2.1.215"},
        {R"({"version":"2.1.300","bin":{"claude":"cli.js"}})", "@anthropic-ai/claude-code@2.1.215"},
        {R"({"version":" 2.1.215"})", "@anthropic-ai/claude-code@2.1.215"},
        {R"({"name":"x"})", std::nullopt},
        {R"({"version":2.1})", std::nullopt},
        {R"({"version":"2.1.200")", std::nullopt},
        {"{\"version\":\"2.1.200\",\"x\":\"\xff\"}", std::nullopt},
        {R"(["version"])", std::nullopt},
    };
    for (const auto& c : cases) {
        write(manifest, c.text, false);
        EXPECT_EQ(read_package_version(engine, claude), c.wanted) << c.text;
    }
}

// A manifest nested 100,000 levels deep and 10 MB of npm errors must together finish within 3
// seconds. The installed 0.150.0 differs from the pin, so the pinned codex is asked for.
TEST(ToolRefresh, LargeAndDeeplyNestedInputsAreReadInLinearTime) {
    testing::TempDir dir;
    const PinnedPackage codex = *pinned_package(ProviderId::chatgpt);
    const fs::path manifest = dir / "lib/node_modules/@openai/codex/package.json";
    std::string nested = R"({"version":"0.150.0","x":)";
    nested += std::string(100'000, '[') + std::string(100'000, ']') + "}";
    write(manifest, nested, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_package_version(dir.path(), codex), "@openai/codex@0.149.0");

    // Ten megabytes of npm errors with the telling word at the very end.
    ChildOutput out;
    out.exit_code = 1;
    out.stderr = std::string(10 << 20, 'x') + " ENOSPC";
    EXPECT_EQ(npm_failure_message(ChildResult{out}), "There is not enough free space on this computer.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(ToolRefresh, NothingRunsWhileAutomaticUpdatesAreOffOrBeforeTheFirstInstall) {
    testing::TestApp t;
    // Without an engine folder there is no manifest to read, so nothing runs.
    refresh_provider_tools(t.app);  // no engine folder: nothing to read
    write(*t.app->dirs.local_sub("engine") / "lib/node_modules/@openai/codex/package.json", R"({"version":"0.1.0"})");
    // With automatic updates off, even an out-of-date codex (0.1.0 against the pin) sends no
    // events to the shell.
    t.app->state.store_auto_update(false);
    refresh_provider_tools(t.app);
    EXPECT_TRUE(t.shell->events().empty());
}

} // namespace
} // namespace qvn
