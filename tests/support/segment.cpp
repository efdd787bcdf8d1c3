#include "segment.h"

using std::chrono::seconds;

void SegmentTest::SetUp() {
    std::string reason = NetNamespace::unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ns_ = std::make_unique<NetNamespace>();
    ASSERT_TRUE(ns_->ok()) << ns_->error();
    ASSERT_TRUE(ns_->add_veth(watch_if_, send_if_));
    ASSERT_GT(ns_->adapter_number(watch_if_), 0)
        << watch_if_ << " is not among the capture adapters";
    ASSERT_FALSE(dir_.path().empty());
}

void SegmentTest::start_watcher(BackgroundProcess& watcher, const std::string& option,
                                const std::string& program) {
    start_watcher(watcher, std::vector<std::string>{program, option});
}

void SegmentTest::start_watcher(BackgroundProcess& watcher,
                                const std::vector<std::string>& command) {
    ProcessOptions options;
    options.cwd = dir_.path();
    // By name, as an operator would: libpcap's numbering moves when a link's
    // state changes.
    options.stdin_text = watch_if_ + "\n";
    // The watcher finds its mail library through its own run path, built or
    // installed; nothing from the caller's environment may stand in for it.
    options.unset_env = {"LD_LIBRARY_PATH"};
    ASSERT_TRUE(watcher.start(ns_->wrap(command), options));
    ASSERT_TRUE(watcher.wait_for_stderr("listening on", seconds(20))) << watcher.describe();
}

void SegmentTest::send_frames(const std::vector<std::string>& frames) {
    std::vector<std::string> argv = {tool_path("arp_send"), send_if_};
    argv.insert(argv.end(), frames.begin(), frames.end());
    ProcessResult r = run_process(ns_->wrap(argv), {}, seconds(20));
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.out << r.err;
    ASSERT_EQ(r.out, "sent " + std::to_string(frames.size()) + "\n");
}
