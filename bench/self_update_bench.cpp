// What installing an update costs beside the standard tools: a package of about 100 MB
// (incompressible content, so the gzip file is that large too), signed by the real minisign, is
// verified and unpacked by the updater (verify_package, then extract_package into a fresh staging
// folder), and by `minisign -V` followed by `tar xzf` of the same file; the two run back to back,
// alternately, and the medians and their ratio are printed. Run by hand:
//   build/bench/self_update_bench [megabytes] [rounds]
#include "stable_update/https_server.h"
#include "stable_update/package_extract.h"
#include "stable_update/package_verification.h"
#include "stable_update/update_fixtures.h"
#include "stable_update/updater_settings.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace update_fixtures;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// The whole file with plain reads, as the tools read it.
std::string read_whole(fs::path const& path)
{
    std::string bytes(fs::file_size(path), '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        auto got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    if (fd >= 0)
        ::close(fd);
    bytes.resize(done);
    return bytes;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}

int main(int argc, char** argv)
{
    std::size_t const megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    int const rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (sodium_init() < 0)
        return 1;
    TempFolder folder;

    // Eight files of random bytes under one top-level folder, like a real tree's larger files.
    std::vector<Entry> tree = good_tree("parvel-9.9.9", "9.9.9");
    std::size_t const pieces = 8;
    for (std::size_t i = 0; i < pieces; ++i) {
        std::string data(megabytes * 1000000 / pieces, '\0');
        randombytes_buf(data.data(), data.size());
        tree.push_back({ "parvel-9.9.9/resources/blob-" + std::to_string(i), Kind::File, std::move(data), 0644 });
    }
    auto package = make_package(tree);
    tree.clear();
    auto const file = folder.path() / "package.tar.gz";
    write_file(file, package);
    auto key = make_key(folder.path(), "bench");
    auto signature = sign(
        key, file, "timestamp:1700000000\tfile:" + stable_update::package_file_name("9.9.9") + "\tversion:9.9.9");
    if (key.public_base64.empty() || signature.empty()) {
        std::fprintf(stderr, "minisign could not make the key or the signature\n");
        return 1;
    }
    std::printf("package: %.1f MB (gzip tar, %zu MB of incompressible content)\n",
        static_cast<double>(package.size()) / 1e6, megabytes);
    package.clear();

    std::vector<double> ours, tools;
    for (int round = 0; round < rounds; ++round) {
        auto staging = folder.path() / ("ours-" + std::to_string(round));
        fs::create_directories(staging);
        // The updater holds a download in memory; reading the file is counted anyway, as the tools read it.
        auto began = Clock::now();
        auto const bytes = read_whole(file);
        auto const read_at = Clock::now();
        auto verified = stable_update::verify_package(key.public_base64, signature, bytes,
            { .version = "9.9.9",
                .file_name = stable_update::package_file_name("9.9.9"),
                .require_signed_version = true });
        auto const verified_at = Clock::now();
        auto extracted = stable_update::extract_package(bytes, staging);
        ours.push_back(std::chrono::duration<double>(Clock::now() - began).count());
        auto const reading = std::chrono::duration<double>(read_at - began).count();
        auto const verifying = std::chrono::duration<double>(verified_at - read_at).count();
        if (verified.is_error() || extracted.is_error()) {
            std::fprintf(stderr, "the updater refused the package\n");
            return 1;
        }
        fs::remove_all(staging);

        auto target = folder.path() / ("tools-" + std::to_string(round));
        fs::create_directories(target);
        began = Clock::now();
        bool ok = test_https::run({ "minisign", "-V", "-q", "-p", key.public_file.string(), "-m", file.string() })
            && test_https::run({ "tar", "xzf", file.string(), "-C", target.string() });
        tools.push_back(std::chrono::duration<double>(Clock::now() - began).count());
        if (!ok) {
            std::fprintf(stderr, "minisign or tar failed\n");
            return 1;
        }
        fs::remove_all(target);
        std::printf("round %d: updater %.3f s (read %.3f s, verify %.3f s, unpack and sync %.3f s), minisign -V + tar "
                    "xzf %.3f s\n",
            round + 1, ours.back(), reading, verifying, ours.back() - reading - verifying, tools.back());
    }
    // The updater also syncs every file to disk before a swap; the tools do not, so this ratio
    // includes that cost.
    std::printf("median: updater %.3f s, minisign -V + tar xzf %.3f s, ratio updater/tools %.2f\n", median(ours),
        median(tools), median(ours) / median(tools));
    return 0;
}
