// Finding the AI tools on disk: PATH lookup, the npm layout, Node.js scripts and native programs.
#include <fstream>
#include <gtest/gtest.h>

#include "setup/locator.h"
#include "support/test_app.h"

namespace qvn {

// gtest finds this overload by lookup in LaunchSpec's namespace and uses it to print values in
// failed EXPECT_EQ messages; each leading argument is bracketed so an empty one, or one holding
// blanks, still shows.
void PrintTo(const LaunchSpec& launch, std::ostream* os) {
    *os << launch.program;
    for (const auto& arg : launch.leading_args) *os << " [" << arg << "]";
}

namespace {

namespace fs = std::filesystem;

// An ELF header of this machine's kind (only the bytes that the locator looks at).
std::string elf_header(bool this_machine = true) {
    // Sixty-four zero bytes, with only the magic, the class byte (2, 64-bit), the data byte (1,
    // little-endian) and the two machine bytes at offsets 18 and 19 filled in.
    std::string head(64, '\0');
    head[0] = 0x7f, head[1] = 'E', head[2] = 'L', head[3] = 'F', head[4] = 2, head[5] = 1;
#if defined(__x86_64__)
    unsigned machine = this_machine ? 62 : 183;
#elif defined(__aarch64__)
    unsigned machine = this_machine ? 183 : 62;
#else
    // On any other architecture, this_machine gives 0 and the other kind gives 0xffff, so the two
    // calls still write different machine values.
    unsigned machine = this_machine ? 0 : 0xffff;
#endif
    // The machine field is stored low byte first, so 183 becomes head[18] = 183 and head[19] = 0,
    // and 0xffff becomes 0xff, 0xff.
    head[18] = static_cast<char>(machine & 0xff);
    head[19] = static_cast<char>(machine >> 8);
    return head;
}

// The temporary ofstream is closed at the end of its statement, so the content is on disk before
// the mode is set; 0644 files exist to show that which_in_path rejects files that are not
// executable.
void write(const fs::path& path, const std::string& content, bool executable = true) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

// Relative targets resolve against the folder of the link, the same way npm's bin links point into
// ../lib/node_modules.
void link(const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
}

const std::string kNodeScript = "#!/usr/bin/env node\nconsole.log('hi')\n";

// root is initialised from t, so t must stay declared above it; members are built in declaration
// order.
struct LocatorTest : ::testing::Test {
    testing::TestApp t;
    fs::path root = t.dir.path();
};

TEST_F(LocatorTest, WhichInPathTakesTheFirstExecutableFileInFolderOrder) {
    write(root / "a/tool", "data", /*executable=*/false);
    fs::create_directories(root / "b/tool");  // a folder is no match
    write(root / "c/tool", "#!/bin/sh\n");
    write(root / "d/tool", "#!/bin/sh\n");
    // The loop builds ":<root>/a::<root>/b:<root>/c:<root>/d:", which has empty entries at the
    // start, in the middle and at the end; a is not executable and b is a folder, so c wins over
    // d.
    std::string path = ":";
    for (const char* folder : {"a", "", "b", "c", "d"}) {
        path += (*folder ? (root / folder).string() : std::string()) + ":";
    }
    EXPECT_EQ(which_in_path("tool", path), root / "c/tool");
    EXPECT_EQ(which_in_path("missing", path), std::nullopt);
    // <root>/a/../c/tool exists and is executable, but a name that contains a folder part is not
    // joined onto a PATH entry.
    EXPECT_EQ(which_in_path("../c/tool", (root / "a").string()), std::nullopt);
    EXPECT_EQ(which_in_path("tool", ""), std::nullopt);
}

TEST_F(LocatorTest, NativeClaudeLinkStartsDirectly) {
    // npm: <prefix>/bin/claude -> ../lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe
    fs::path prefix = root / "engine";
    write(prefix / "lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe", elf_header());
    link("../lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe", prefix / "bin/claude");
    auto launch = find_installed_cli(t.app, prefix / "bin", "claude", ProviderId::claude);
    ASSERT_TRUE(launch);
    EXPECT_EQ(*launch, (LaunchSpec{prefix / "bin/claude", {}}));
    // The lookup searches only the folder it is given: the prefix itself has no claude entry, even
    // though bin/claude lies below it.
    EXPECT_EQ(find_installed_cli(t.app, prefix, "claude", ProviderId::claude), std::nullopt);
}

// The bin link leads to a Node script, so the locator looks for a native program under the
// package's vendor tree, checking each candidate's ELF machine bytes rather than its folder name.
TEST_F(LocatorTest, CodexScriptResolvesToItsNativeVendorProgram) {
    fs::path prefix = root / "engine";
    fs::path package = prefix / "lib/node_modules/@openai/codex";
    write(package / "bin/codex.js", kNodeScript);
    link("../lib/node_modules/@openai/codex/bin/codex.js", prefix / "bin/codex");
    // A program of another machine sorts first and is passed over.
    write(package / "vendor/aarch64-apple-darwin/codex/codex", elf_header(/*this_machine=*/false));
    write(package / "vendor/x86_64-unknown-linux-musl/codex/codex", elf_header());
    auto launch = find_installed_cli(t.app, prefix / "bin", "codex", ProviderId::chatgpt);
    ASSERT_TRUE(launch);
    // weakly_canonical makes the comparison independent of whether the returned path goes through
    // the link or holds ".." parts.
    EXPECT_EQ(fs::weakly_canonical(launch->program), package / "vendor/x86_64-unknown-linux-musl/codex/codex");
    EXPECT_TRUE(launch->leading_args.empty());
}

TEST_F(LocatorTest, NodeScriptRunsWithTheShippedNodeWhenNoNativeProgramExists) {
    fs::path prefix = root / "engine";
    write(prefix / "lib/node_modules/@openai/codex/bin/codex.js", kNodeScript);
    link("../lib/node_modules/@openai/codex/bin/codex.js", prefix / "bin/codex");
    fs::path node = t.app->dirs.program_dir / "runtime/bin/node";
    write(node, elf_header());
    auto launch = find_installed_cli(t.app, prefix / "bin", "codex", ProviderId::chatgpt);
    ASSERT_TRUE(launch);
    // With no vendor program, the shipped node becomes the program, and the script is passed as
    // its first argument by the bin link path, not by the resolved .js path.
    EXPECT_EQ(*launch, (LaunchSpec{node, {(prefix / "bin/codex").string()}}));

    // runtime/node comes before runtime/bin/node.
    write(t.app->dirs.program_dir / "runtime/node", elf_header());
    // The result is dereferenced without a check, so this line relies on the call above having
    // already succeeded with the same files.
    EXPECT_EQ(find_installed_cli(t.app, prefix / "bin", "codex", ProviderId::chatgpt)->program,
              t.app->dirs.program_dir / "runtime/node");
}

// A shell script under claude starts directly, while a Node script under gemini is run through the
// shipped runtime/node with its own path as the argument.
TEST_F(LocatorTest, OtherScriptsAndGeminiStartAsTheyAre) {
    write(root / "bin/agy", kNodeScript);
    write(root / "bin/claude", "#!/bin/sh\nexec true\n");
    write(t.app->dirs.program_dir / "runtime/node", elf_header());
    EXPECT_EQ(*find_installed_cli(t.app, root / "bin", "claude", ProviderId::claude),
              (LaunchSpec{root / "bin/claude", {}}));
    EXPECT_EQ(*find_installed_cli(t.app, root / "bin", "agy", ProviderId::gemini),
              (LaunchSpec{t.app->dirs.program_dir / "runtime/node", {(root / "bin/agy").string()}}));
}

TEST_F(LocatorTest, NodeScriptDetection) {
    struct Case {
        const char* head;
        bool node;
    } cases[] = {
        {"#!/usr/bin/env node\n", true},
        {"#!/usr/bin/env -S node --no-warnings\n", true},
        {"#!/usr/local/bin/node\n", true},
        {"#! /usr/bin/nodejs", true},
        {"#!/bin/sh\n", false},
        {"#!/usr/bin/env python3\n", false},
        {"console.log(1)\n", false},
    };
    // Each case overwrites the same file, because ofstream truncates by default.
    for (const auto& c : cases) {
        write(root / "script", c.head);
        EXPECT_EQ(is_node_script(root / "script"), c.node) << c.head;
    }
}

TEST_F(LocatorTest, SearchFileLooksSixLevelsDown) {
    auto any = [](const fs::path&) { return true; };
    write(root / "s/1/2/3/4/5/6/tool", "x");
    // The predicate accepts every file, so only depth and order decide the result here: a tool six
    // folders below the start is found, and one seven folders down is not.
    EXPECT_EQ(search_file(root / "s", "tool", 0, any), root / "s/1/2/3/4/5/6/tool");
    write(root / "deep/1/2/3/4/5/6/7/tool", "x");
    EXPECT_EQ(search_file(root / "deep", "tool", 0, any), std::nullopt);
    // Subfolders in ascending path order: upper-case names first.
    write(root / "o/b/tool", "b");
    write(root / "o/B/tool", "B");
    // Order is by byte value, and 'B' sorts before 'b'.
    EXPECT_EQ(search_file(root / "o", "tool", 0, any), root / "o/B/tool");
}

TEST_F(LocatorTest, EngineAndWorkFolders) {
    EXPECT_EQ(engine_dir(t.app), std::nullopt);
    fs::create_directories(*t.app->dirs.local / "engine");
    EXPECT_EQ(engine_dir(t.app), *t.app->dirs.local / "engine");
    auto work = work_dir(t.app);
    ASSERT_TRUE(work);
    EXPECT_TRUE(fs::is_directory(*work));
    // Masking with perms::all drops the set-id and sticky bits, so the test checks exactly that
    // the folder is 0700.
    EXPECT_EQ(fs::status(*work).permissions() & fs::perms::all, fs::perms::owner_all);
    t.app->dirs.local.reset();
    // Once the local folder is gone, work_dir has nowhere to create the work folder and returns
    // nullopt.
    EXPECT_EQ(work_dir(t.app), std::nullopt);
}

} // namespace
} // namespace qvn
