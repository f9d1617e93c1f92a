/*
 * Runs small JavaScript handlers through ScriptRunner and checks library loading, value
 * conversion, error codes, kept state, the time limit, module paths and expiry. The suite writes
 * two module files to a temporary folder and builds one runner on it, which the tests share; the
 * expiry test makes its own on a fake clock. Instances outlive a single test, so a script that
 * counts in _state goes on from where an earlier run of the same text left it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "flow/script_runner.h"
#include "support/wait.h"

namespace core::flow {
namespace {

using namespace std::chrono_literals;

class ScriptRunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ScriptRunnerOptions o;
    // Long enough for a fresh instance to load its libraries on a loaded machine; the endless loops wait it out.
    o.timeout = 4000ms;
    // 256 << 20 is 268435456 bytes, or 256 MiB.
    o.memory_limit = size_t{256} << 20;
    // The process id keeps two test processes on one machine out of each other's folder.
    modules_ = std::filesystem::temp_directory_path() / ("fl1-modules-" + std::to_string(::getpid()));
    std::filesystem::create_directories(modules_ / "lib");
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // the runner exists. './two' must resolve from the folder of add.js and to a .json file:
    // add(1) gives 1 + 2 = 3.
    std::ofstream(modules_ / "lib" / "add.js") << "var two = require('./two'); exports.add = function (a) { return a + two; };";
    std::ofstream(modules_ / "lib" / "two.json") << "2";
    o.modules_dir = modules_;
    auto r = ScriptRunner::Create(o, core::SystemClock());
    // On failure this returns at once and runner_ stays null.
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    runner_ = std::move(*r);
  }
  static void TearDownTestSuite() {
    runner_.reset();
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing during
    // teardown.
    std::filesystem::remove_all(modules_, ec);
  }

  // Wraps the body in a handler without named parameters, so a script reaches the values only
  // through arguments. Different bodies make different script texts and thus do not share an
  // instance.
  static Result<ScriptValue> Eval(const std::string& body, std::vector<Json> values = {}) {
    return runner_->Run(Ctx{}, "function handler(){ " + body + " }", values);
  }

  static inline std::unique_ptr<ScriptRunner> runner_;
  static inline std::filesystem::path modules_;
};

TEST_F(ScriptRunnerTest, LibrariesAndGlobalsArePreloaded) {
  // Some wanted values need working out. One month after 31 March is clamped to 30 April; the
  // chunk case is 2 chunks plus a sum of 3; bcd.encode(1234, 3) pads to 3 bytes, which is 6
  // digits; the Map and Set case is 1 + 2 + 2.
  struct Case {
    std::string body;
    Json want;
  } cases[] = {
      {"return CryptoJS.MD5('abc').toString();", "900150983cd24fb0d6963f7d28e17f72"},
      {"return formulajs.SUM(1,2,3);", 6},
      {"return moment('2024-03-31').add(1,'M').format('YYYY-MM-DD');", "2024-04-30"},
      {"return iconv.decode(Buffer.from([0xc4,0xe3,0xba,0xc3]),'gbk');", "你好"},
      {"return iconv.encode('你好','gbk').toString('hex');", "c4e3bac3"},
      {"return _.chunk([1,2,3],2).length + lodash.sum([1,2]);", 5},
      {"return xmlJs.xml2js('<a x=\"1\"/>', {compact:true}).a._attributes.x;", "1"},
      {"return typeof Buffer.from + typeof cryptoJs.SHA256 + typeof formulajsformulajs.SUM + typeof iconvLite.decode;",
       "functionfunctionfunctionfunction"},
      {"return bcd.encode(1234, 3).toString('hex');", "001234"},
      {"return bcd.decode(Buffer.from([0x12,0x34]));", 1234},
      {"return CryptoJS.lib.WordArray.random(8).sigBytes;", 8},
      {"var m = new Map(); m.set('a', 1); return m.get('a') + new Set([1,1,2]).size + Array.from('ab').length;", 5},
      {"return typeof Promise + typeof apilib.SleepMill + typeof crc.checksum16 + typeof console.log;",
       "functionfunctionfunctionfunction"},
      {"return require('lib/add').add(1);", 3},
      {"return require('util').format('a', 1);", "a 1"},
  };
  for (const auto& c : cases) {
    auto r = Eval(c.body);
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().Text();
    EXPECT_EQ(r->value, c.want) << c.body;
  }
}

// 0x1a has the low nibble 10, which is no decimal digit. The library's throw comes back as a
// failed handler call.
TEST_F(ScriptRunnerTest, BcdDecodeRefusesNonDecimalNibbles) {
  auto r = Eval("return bcd.decode(Buffer.from([0x1a]));");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kCodeHandlerCall);
  EXPECT_NE(r.error().Text().find("wrong buffer"), std::string::npos) << r.error().Text();
}

TEST_F(ScriptRunnerTest, ArgumentsAndResultsConvert) {
  auto r = runner_->Run(Ctx{}, "function handler(p, n){ return {s: p.s + n, l: [p.l[1], 1.5, null], t: true}; }",
                        {Json{{"s", "x"}, {"l", {1, 2}}}, 7});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->value, (Json{{"s", "x7"}, {"l", {2, 1.5, nullptr}}, {"t", true}}));
  // Json compares 2 and 2.0 as equal, so the check above would not notice an integer that came
  // back as a float.
  EXPECT_TRUE(r->value["l"][0].is_number_integer());
  // Beside the converted value the result carries the script's own string form, which for a plain
  // object is this fixed text.
  EXPECT_EQ(r->text, "[object Object]");
}

// Three failures have three codes: the text itself does not run, it runs but leaves no handler
// function, or the handler throws when called.
TEST_F(ScriptRunnerTest, HandlerErrorsAndInstanceReuse) {
  auto missing = runner_->Run(Ctx{}, "var x = 1;", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, kCodeHandlerMissing);
  EXPECT_EQ(missing.error().Text(), "脚本函数handler未找到");
  // A handler that is not a function counts as missing, also when the instance is only fetched and
  // not run.
  EXPECT_EQ(runner_->GetJsVm(Ctx{}, Md5Hex("nothing"), "var handler = 3;").error().code, kCodeHandlerMissing);

  auto bad = runner_->Run(Ctx{}, "function handler( {", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, kCodeScriptRun);
  EXPECT_NE(bad.error().Text().find("SyntaxError"), std::string::npos);
  // A throw at the top level happens while the text is loaded, before any handler is looked up.
  EXPECT_EQ(runner_->Run(Ctx{}, "throw new Error('top')", {}).error().code, kCodeScriptRun);

  // The count in the message shows which run threw: a rebuilt instance would say "boom 1" a second
  // time.
  const std::string throwing = "function handler(){ _state.n = (_state.n || 0) + 1; throw new Error('boom ' + _state.n); }";
  auto first = runner_->Run(Ctx{}, throwing, {});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().code, kCodeHandlerCall);
  EXPECT_EQ(first.error().status, 400);
  EXPECT_EQ(first.error().Text(), "Error: boom 1");
  // The same instance runs again: its _state kept the first run's count.
  EXPECT_EQ(runner_->Run(Ctx{}, throwing, {}).error().Text(), "Error: boom 2");
}

TEST_F(ScriptRunnerTest, StatePersistsPerTextAndReplacingTheTextKeepsIt) {
  const std::string counter = "function handler(){ _state.c = (_state.c || 0) + 1; return _state.c; }";
  EXPECT_EQ(runner_->Run(Ctx{}, counter, {})->value, 1);
  EXPECT_EQ(runner_->Run(Ctx{}, counter, {})->value, 2);
  // Under one id a new text is run in the same instance; a failing one leaves the previous handler in place.
  const std::string id = "fixed-id-" + std::to_string(::getpid());
  // Starts at 1 although the same text has already counted to 2 above: here the id picks the
  // instance, not the text.
  auto first = runner_->RunByIdAndScript(Ctx{}, id, counter, {});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->value, 1);
  EXPECT_EQ(runner_->RunByIdAndScript(Ctx{}, id, "var handler = 5;", {}).error().code, kCodeHandlerMissing);
  // Gives 2, so the refused text cost neither the handler nor the count of 1.
  EXPECT_EQ(runner_->RunByIdAndScript(Ctx{}, id, counter, {})->value, 2);
  // The new handler reads the count its predecessor left: 2 * 10 = 20.
  EXPECT_EQ(runner_->RunByIdAndScript(Ctx{}, id, "function handler(){ return _state.c * 10; }", {})->value, 20);
}

TEST_F(ScriptRunnerTest, EndlessLoopEndsAtTheLimitWithoutBlockingOthers) {
  // Atomic because the loop thread writes them while the test thread reads them.
  std::atomic<bool> looping{false}, loop_ended{false};
  std::thread loop([&] {
    looping = true;
    auto r = runner_->Run(Ctx{}, "function handler(){ while(true){} }", {});
    loop_ended = true;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, kCodeHandlerCall);
    // A thrown error has the same code, so the error kind is what tells a time limit apart.
    EXPECT_TRUE(Is(r.error(), ErrorKind::kDeadline)) << r.error().Text();
  });
  ASSERT_TRUE(core::testing::WaitUntil([&] { return looping.load(); }, 5s, 1ms));
  std::this_thread::sleep_for(100ms);  // the loop is inside the script by now
  auto other = runner_->Run(Ctx{}, "function handler(){ return 'free'; }", {});
  // Answered while the endless loop still holds its instance: the other script did not wait for the limit.
  EXPECT_FALSE(loop_ended.load());
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  EXPECT_EQ(other->value, "free");
  loop.join();
  // A loop that catches the limit's error is ended all the same, and the instance still works afterwards.
  const std::string stubborn =
      "function handler(n){ if (n) return 'ok'; while(true){ try { while(true){} } catch(e) {} } }";
  // A false argument enters the loop. The later call passes true with the same text, so it reuses
  // the interrupted instance and returns early.
  auto r = runner_->Run(Ctx{}, stubborn, {false});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrorKind::kDeadline));
  EXPECT_EQ(runner_->Run(Ctx{}, stubborn, {true})->value, "ok");
}

TEST_F(ScriptRunnerTest, SleepHoldsTheInstance) {
  const std::string sleeper = "function handler(){ apilib.SleepMill(150); return 1; }";
  // Builds the instance before timing starts; otherwise loading time could fill the 300 ms even if
  // the two sleeps overlapped.
  ASSERT_TRUE(runner_->Run(Ctx{}, sleeper, {}).has_value());
  auto start = std::chrono::steady_clock::now();
  std::thread a([&] { EXPECT_TRUE(runner_->Run(Ctx{}, sleeper, {}).has_value()); });
  std::thread b([&] { EXPECT_TRUE(runner_->Run(Ctx{}, sleeper, {}).has_value()); });
  a.join();
  b.join();
  // Both threads run one text and so share one instance. One after the other they need 2 * 150 ms,
  // side by side about 150 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(ScriptRunnerTest, HostileScriptsFailCleanly) {
  // The doubling loop asks for 2^40 characters, and the eval case nests 4999 brackets. The cyclic
  // object fails only when its result is converted, yet has the same code as a throw.
  struct Case {
    std::string body;
    std::string text;  // part of the error text
  } cases[] = {
      {"function f(n){ return f(n+1) + 1; } return f(0);", "RangeError"},
      {"var s = 'x'; for (var i = 0; i < 40; i++) s = s + s; return s.length;", "Error"},
      {"return require('../../etc/passwd');", "不在脚本模块目录内"},
      {"return require('/etc/passwd');", "不在脚本模块目录内"},
      {"return require('lib/../../x');", "不在脚本模块目录内"},
      {"return require('nope');", "未找到"},
      {"var o = {}; o.self = o; return o;", "nested deeper"},
      {"return eval('(' + new Array(5000).join('[') + new Array(5000).join(']') + ')');", "RangeError"},
  };
  for (const auto& c : cases) {
    auto r = Eval(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().code, kCodeHandlerCall) << c.body;
    EXPECT_NE(r.error().Text().find(c.text), std::string::npos) << c.body << ": " << r.error().Text();
  }
  // A symbolic link out of the modules folder is refused too.
  std::error_code ec;
  std::filesystem::create_symlink("/etc/hostname", modules_ / "link.js", ec);
  auto r = Eval("return require('link');");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("不在脚本模块目录内"), std::string::npos) << r.error().Text();
  // After all these failures the runner still serves an ordinary script.
  EXPECT_EQ(Eval("return 1;")->value, 1);
}

TEST_F(ScriptRunnerTest, ExpiredInstancesAreRebuilt) {
  auto clock = std::make_shared<FakeClock>();
  ScriptRunnerOptions o;
  // With a runner of its own, the counter text used by another test starts again at 1.
  auto made = ScriptRunner::Create(o, clock);
  ASSERT_TRUE(made.has_value());
  auto& runner = **made;
  const std::string counter = "function handler(){ _state.c = (_state.c || 0) + 1; return _state.c; }";
  EXPECT_EQ(runner.Run(Ctx{}, counter, {})->value, 1);
  // The lifetime runs from the last use: at 299 + 299 = 598 s the instance still lives, while a
  // single gap of 301 s ends it.
  clock->Advance(299s);
  EXPECT_EQ(runner.Run(Ctx{}, counter, {})->value, 2);  // renewed
  clock->Advance(299s);
  EXPECT_EQ(runner.Run(Ctx{}, counter, {})->value, 3);
  clock->Advance(301s);
  EXPECT_EQ(runner.Run(Ctx{}, counter, {})->value, 1);  // expired: a fresh instance
  clock->Advance(301s);
  // Sweep drops expired instances without a run having to ask for them.
  runner.Sweep();
  EXPECT_EQ(runner.Len(), 0u);
}

}  // namespace
}  // namespace core::flow
