/*
 * Runs the runtime program linked under the name tailscale, so that it answers that tool's status
 * and serve commands. `run` prepends the program path, runs one command with closed input,
 * collects every output line and expects exit status 0. A serve on port 8443 then appears in serve
 * status and is removed by `off`. Leaving TAILSCALE_BE_CLI unset records a violation.
 */
#include "runtime/runtime_harness.h"

#include <gtest/gtest.h>

namespace runtime_test {
namespace {

TEST(RuntimeTailscale, PlaysTheToolUnderItsName)
{
    RuntimeFolder folder("tailscale");
    folder.write_control(Json::object());
    // By default the environment holds only TAILSCALE_BE_CLI=1; passing `{}` gives the child an
    // empty environment.
    auto run
        = [&](std::vector<std::string> args, std::map<std::string, std::string> env = { { "TAILSCALE_BE_CLI", "1" } }) {
              args.insert(args.begin(), folder.program().string());
              Child child({ .argv = args, .env = env, .cwd = folder.dir() });
              child.close_stdin();
              std::string output;
              while (auto line = child.read_line())
                  output += *line + "\n";
              EXPECT_EQ(child.wait(), 0);
              return output;
          };

    Json status = Json::parse(run({ "status", "--json" }));
    EXPECT_EQ(status["BackendState"], "Running");
    std::string self = status["Self"]["DNSName"];
    // Without the dot, the DNS name matches both the URL the serve command prints and the
    // `host:port` key in `Web`.
    self.pop_back(); // the trailing dot

    EXPECT_NE(run({ "serve", "--bg", "--https=8443", "http://127.0.0.1:4321" }).find("https://" + self + ":8443"),
        std::string::npos);
    Json serve = Json::parse(run({ "serve", "status", "--json" }));
    EXPECT_EQ(serve["Web"][self + ":8443"]["Handlers"]["/"]["Proxy"], "http://127.0.0.1:4321");
    // `Web` is keyed by `host:port`, while `TCP` is keyed by the port alone as a string.
    EXPECT_TRUE(serve["TCP"].contains("8443"));

    run({ "serve", "--https=8443", "off" });
    serve = Json::parse(run({ "serve", "status", "--json" }));
    EXPECT_FALSE(serve["Web"].contains(self + ":8443"));
    EXPECT_EQ(folder.violations(), std::vector<std::string> {});

    run({ "status", "--json" }, {});
    EXPECT_EQ(folder.violations(), std::vector<std::string> { "TAILSCALE_BE_CLI is not 1" });
}

}
}
