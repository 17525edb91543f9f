// A section as the tool's outputs show it: every format the sections were written in, every
// output (text, JSON, the exposition format, csv), and the image name's control characters.

#include "live_state_rig.h"

namespace {

using live_state::CStateSection;
using test_dns::CCallPlan;
using test_dns::CGateRig;
using test_dns::Held;
using test_dns::SlowNotFound;
using test_dns::Success;
using test_live_state::CLiveRig;
using test_live_state::Has;
using test_live_state::Lacks;
using test_support::CThread;

// The image name is the one text a section carries: none of its control characters reaches
// the output; JSON escapes them, the exposition format escapes by its rules.
TEST(LiveStateFormats, AnImageNameWithControlCharactersIsShownWithoutThem) {
    CLiveRig rig;
    // The program's name is what follows the last backslash; the full image shows the rest.
    const wchar_t image[] = L"C:\\hosts\\a\x1b[2Jb\r\n\"q\"\x7f\x9b\x85\x07z.exe";
    std::wcscpy(rig.block->identity.imageName, image);
    const live_stat::process_state state = rig.Read();
    ASSERT_TRUE(state.unreadable.empty()) << state.unreadable;
    const std::vector<live_stat::process_state> states = {state};

    // C0 but the line ends, DEL, and C1 as UTF-8 writes it.
    auto controls = [](const std::string& text) {
        std::string found;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
            if ((c < 0x20 && c != '\n') || c == 0x7F ||
                (c == 0xC2 && next >= 0x80 && next <= 0x9F)) {
                found += std::to_string(c) + " at " + std::to_string(i) + "; ";
            }
        }
        return found;
    };
    const std::string list = live_stat::format_list_text(states);
    EXPECT_EQ(controls(list), "") << list;
    EXPECT_TRUE(Has(list, "a?[2Jb??\"q\"????z.exe"));
    const std::string full = live_stat::format_process_text(state);
    EXPECT_EQ(controls(full), "") << full;
    EXPECT_TRUE(Has(full, ": C:\\hosts\\a?[2Jb??\"q\"????z.exe\n"));
    const std::string csv = live_stat::format_csv(state);
    EXPECT_EQ(controls(csv.substr(0, csv.size() - 1)), "") << csv;
    EXPECT_TRUE(Has(csv, ",\"a?[2Jb??\"\"q\"\"????z.exe\","));
    const std::string json = live_stat::format_jsonl(state);
    EXPECT_EQ(controls(json), "") << json;
    EXPECT_TRUE(Has(json,
                    "\"program\":\"a\\u001b[2Jb\\u000d\\u000a\\\"q\\\"\\u007f\\u009b\\u0085"
                    "\\u0007z.exe\""));
    const std::string metrics = live_stat::format_prometheus(states);
    EXPECT_EQ(controls(metrics), "") << metrics;
    EXPECT_TRUE(Has(metrics, "program=\"a?[2Jb?\\n\\\"q\\\"????z.exe\""));
}

// A section as a process of each format left it, for the tool's outputs: format 3 with every
// field of its extension set, and the same numbers in formats 2 and 1, which end before the
// extension (and 1 also says nothing of origins).
struct CCraftedSection {
    static constexpr std::uint64_t READ_AT = 1000000;

    explicit CCraftedSection(std::uint32_t version) {
        CStateSection& s = *rig.block;
        s.identity.formatVersion = version;
        s.identity.gateAllLookups = 1;
        s.identity.serveStaleSeconds = 300;
        live_state::CCounterSlot& totals = s.totals;
        totals.counters[live_state::ENTRY_GETHOSTBYNAME][live_state::ANSWERED] = 5;
        totals.counters[live_state::ENTRY_GETHOSTBYNAME][live_state::REFUSED_AT_ONCE] = 4;
        totals.counters[live_state::ENTRY_GETADDRINFO][live_state::REFUSED_AFTER_WAITING] = 1;
        totals.counters[live_state::ENTRY_GETHOSTBYADDR][live_state::FAILED_SLOWLY] = 1;
        totals.counters[live_state::ENTRY_GETHOSTBYADDR][live_state::REFUSED_AT_ONCE] = 2;
        s.state.version = 2;
        s.state.state = live_state::STATE_REFUSING;
        s.state.failLevel = 2;
        s.state.lastSlowFailTick = READ_AT - 3000;
        s.state.windowEndTick = READ_AT + 19000;
        if (version >= 2) {
            const std::uint8_t origins[] = {live_state::ORIGIN_MACHINE, live_state::ORIGIN_DEFAULT,
                                            live_state::ORIGIN_PROGRAM,
                                            live_state::ORIGIN_ENVIRONMENT};
            std::memcpy(s.identity.settingOrigins, origins, sizeof(origins));
        }
        if (version >= 3) {
            s.state.flags = live_state::STATE_FLAG_SHARED;
            s.extension.gateReverseLookups = 1;
            s.extension.shareStreak = 1;
            s.extension.settingOrigins[0] = live_state::ORIGIN_ENVIRONMENT;
            live_state::CStateBlock& reverse = s.extension.reverseState;
            reverse.version = 4;
            reverse.state = live_state::STATE_REFUSING;
            reverse.failLevel = 1;
            reverse.lastSlowFailTick = READ_AT - 1000;
            reverse.windowEndTick = READ_AT + 15000;
            s.extension.sharedRefusals[live_state::ENTRY_GETHOSTBYNAME] = 3;
            s.extension.sharedRefusals[live_state::ENTRY_GETADDRINFO] = 1;
        } else {
            s.identity.sectionSize = live_state::FORMAT_2_SIZE;
        }
    }

    live_stat::process_state Read() const {
        const std::size_t size = rig.block->identity.formatVersion >= 3 ? sizeof(CStateSection)
                                                                        : live_state::FORMAT_2_SIZE;
        return live_stat::read_section(rig.block.get(), size, ::GetCurrentProcessId(), READ_AT);
    }

    CLiveRig rig;
};

std::string Pid() {
    return std::to_string(::GetCurrentProcessId());
}

// The csv line's fields by the header's keys.
std::vector<std::pair<std::string, std::string>> CsvFields(const live_stat::process_state& state) {
    auto split = [](const std::string& line) {
        std::vector<std::string> fields(1);
        bool quoted = false;
        for (char c : line) {
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                fields.emplace_back();
            } else if (c != '\n') {
                fields.back() += c;
            }
        }
        return fields;
    };
    const std::vector<std::string> keys = split(live_stat::csv_header());
    const std::vector<std::string> values = split(live_stat::format_csv(state));
    EXPECT_EQ(keys.size(), values.size());
    std::vector<std::pair<std::string, std::string>> fields;
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) {
        fields.emplace_back(keys[i], values[i]);
    }
    return fields;
}

std::string CsvField(const live_stat::process_state& state, const std::string& key) {
    for (const auto& [name, value] : CsvFields(state)) {
        if (name == key) {
            return value;
        }
    }
    ADD_FAILURE() << "no csv column " << key;
    return {};
}

TEST(LiveStateFormats, FormatThreeShowsTheReverseGateTheSharedStreakAndEveryOriginEverywhere) {
    const CCraftedSection crafted(3);
    const live_stat::process_state state = crafted.Read();
    ASSERT_TRUE(state.unreadable.empty()) << state.unreadable;
    EXPECT_TRUE(state.has_extension);
    EXPECT_TRUE(state.shared);
    EXPECT_EQ(state.reverse.state, live_stat::shown_state::refusing);
    EXPECT_EQ(state.total_shared_refusals(), 4u);
    EXPECT_EQ(state.origins[live_state::SETTING_SHARE_STREAK], live_state::ORIGIN_ENVIRONMENT);

    const std::string text = live_stat::format_process_text(state);
    EXPECT_TRUE(Has(text, "live state format 3"));
    EXPECT_TRUE(
        Has(text, "\n  settings: gate_all=on gate_reverse=on serve_stale=300s share_streak=on\n"));
    EXPECT_TRUE(Has(text,
                    "\n  settings from: gate_all=machine gate_reverse=default serve_stale=program "
                    "live_state=environment share_streak=environment\n"));
    EXPECT_TRUE(Has(text,
                    "\n  state: refusing, fail level 2, window ends in 19.0 s, last slow failure "
                    "3.0 s ago, shared: true\n"));
    EXPECT_TRUE(Has(text,
                    "\n  reverse state: refusing, fail level 1, window ends in 15.0 s, last slow "
                    "failure 1.0 s ago\n"));
    EXPECT_TRUE(
        Has(text, "\n  refused_shared                      3              1              0"));

    const std::string list = live_stat::format_list_text({state});
    EXPECT_TRUE(Has(list, " SHARED REVERSE "));
    EXPECT_TRUE(Has(list, "refusing      2 yes    refusing  "));
    EXPECT_TRUE(Has(list,
                    "  gate_all=on(machine) gate_reverse=on serve_stale=300s(program) "
                    "share_streak=on(environment) live_state=on(environment)\n"));

    const std::string jsonl = live_stat::format_jsonl(state);
    EXPECT_TRUE(Has(jsonl, "\"state\":\"refusing\",\"fail_level\":2,"));
    EXPECT_TRUE(Has(jsonl,
                    "\"settings\":{\"gate_all\":true,\"serve_stale_seconds\":300,"
                    "\"gate_reverse\":true,\"share_streak\":true,\"origins\":{\"gate_all\":"
                    "\"machine\",\"gate_reverse\":\"default\",\"serve_stale\":\"program\","
                    "\"live_state\":\"environment\",\"share_streak\":\"environment\"}}"));
    EXPECT_TRUE(Has(jsonl,
                    ",\"shared\":true,\"refused_shared\":4,\"reverse\":{\"state\":\"refusing\","
                    "\"fail_level\":1},"));
    EXPECT_TRUE(Has(jsonl, "\"gethostbyname\":{\"lookups\":9,"));
    EXPECT_TRUE(Has(jsonl, "\"ungated\":0,\"refused_shared\":3}"));
    EXPECT_TRUE(Lacks(jsonl, "reverse_state"));

    EXPECT_EQ(CsvField(state, "state"), "refusing");
    EXPECT_EQ(CsvField(state, "shared"), "true");
    EXPECT_EQ(CsvField(state, "refused_shared"), "4");
    EXPECT_EQ(CsvField(state, "reverse_state"), "refusing");
    EXPECT_EQ(CsvField(state, "reverse_fail_level"), "1");
    EXPECT_EQ(CsvField(state, "settings"),
              "gate_all=on gate_reverse=on serve_stale=300s share_streak=on");
    EXPECT_EQ(CsvField(state, "origins"),
              "gate_all=machine gate_reverse=default "
              "serve_stale=program live_state=environment "
              "share_streak=environment");

    const std::string metrics = live_stat::format_prometheus({state});
    const std::string labels = "{pid=\"" + Pid() + "\",program=\"rig.exe\"";
    EXPECT_TRUE(Has(
        metrics, "dnsgate_info" + labels + ",width=\"" + std::to_string(sizeof(void*) * 8) + "\""));
    EXPECT_TRUE(Has(metrics, ",gate_reverse=\"1\",share_streak=\"1\"} 1\n"));
    EXPECT_TRUE(Has(metrics, "dnsgate_setting_origin" + labels +
                                 ",setting=\"share_streak\",origin=\"environment\"} 1\n"));
    EXPECT_TRUE(Has(metrics, "dnsgate_setting_origin" + labels +
                                 ",setting=\"gate_all\",origin=\"machine\"} 1\n"));
    EXPECT_TRUE(Has(metrics, "dnsgate_shared" + labels + "} 1\n"));
    EXPECT_TRUE(Has(metrics, "dnsgate_reverse_state" + labels + ",state=\"refusing\"} 1\n"));
    EXPECT_TRUE(Has(metrics, "dnsgate_reverse_state" + labels + ",state=\"normal\"} 0\n"));
    EXPECT_TRUE(Has(metrics, "dnsgate_reverse_fail_level" + labels + "} 1\n"));
    EXPECT_TRUE(
        Has(metrics, "dnsgate_refused_shared_total" + labels + ",entry=\"gethostbyname\"} 3\n"));
    EXPECT_TRUE(
        Has(metrics, "dnsgate_refused_shared_total" + labels + ",entry=\"getaddrinfo\"} 1\n"));
}

TEST(LiveStateFormats, ReverseLookupsNotGatedShowTheReverseGateOff) {
    CCraftedSection crafted(3);
    crafted.rig.block->extension.gateReverseLookups = 0;
    crafted.rig.block->state.flags = 0;
    const live_stat::process_state state = crafted.Read();
    ASSERT_TRUE(state.unreadable.empty()) << state.unreadable;
    const std::string text = live_stat::format_process_text(state);
    EXPECT_TRUE(
        Has(text, ", shared: false\n  reverse state: off (reverse lookups are not gated)\n"));
    EXPECT_TRUE(Has(live_stat::format_jsonl(state),
                    "\"shared\":false,\"refused_shared\":4,"
                    "\"reverse\":{\"state\":\"off\"},"));
    EXPECT_EQ(CsvField(state, "reverse_state"), "off");
    EXPECT_EQ(CsvField(state, "reverse_fail_level"), "");
    const std::string metrics = live_stat::format_prometheus({state});
    EXPECT_TRUE(Lacks(metrics, "dnsgate_reverse_state{"));
    EXPECT_TRUE(Has(metrics, "dnsgate_shared{pid=\"" + Pid() + "\",program=\"rig.exe\"} 0\n"));
}

// A section of format 1 or 2 ends before the extension: the tool reads it in every format and
// shows nothing it does not hold (format 1 not even the origins), the same counts and state.
class LiveStateOldFormats : public testing::TestWithParam<std::uint32_t> {};

TEST_P(LiveStateOldFormats, ReadInEveryFormatWithoutTheNewFields) {
    const std::uint32_t version = GetParam();
    const CCraftedSection crafted(version);
    // What a format 3 writer would put after format 2's end is not there to read: a byte
    // beyond the view would be a fault in the reader (the block is bigger, but the view
    // given is not).
    const live_stat::process_state state = crafted.Read();
    ASSERT_TRUE(state.unreadable.empty()) << state.unreadable;
    EXPECT_EQ(state.format_version, version);
    EXPECT_FALSE(state.has_extension);
    EXPECT_FALSE(state.shared);
    EXPECT_EQ(state.has_origins(), version >= 2);
    EXPECT_EQ(state.state, live_stat::shown_state::refusing);
    EXPECT_EQ(state.fail_level, 2u);
    EXPECT_EQ(state.sums().lookups, 13u);

    const std::string text = live_stat::format_process_text(state);
    EXPECT_TRUE(Has(text, "live state format " + std::to_string(version)));
    EXPECT_TRUE(Has(text, "\n  settings: gate_all=on serve_stale=300s\n"));
    EXPECT_TRUE(Has(text,
                    "\n  state: refusing, fail level 2, window ends in 19.0 s, last slow failure "
                    "3.0 s ago\n  in flight: 0"));
    EXPECT_TRUE(Lacks(text, "reverse state"));
    EXPECT_TRUE(Lacks(text, "refused_shared"));
    if (version >= 2) {
        EXPECT_TRUE(Has(text,
                        "\n  settings from: gate_all=machine gate_reverse=default "
                        "serve_stale=program live_state=environment\n"));
    } else {
        EXPECT_TRUE(Lacks(text, "settings from"));
    }

    const std::string list = live_stat::format_list_text({state});
    EXPECT_TRUE(Has(list, "refusing      2 -      -         "));
    EXPECT_TRUE(Has(list, version >= 2 ? "  gate_all=on(machine) serve_stale=300s(program) "
                                         "live_state=on(environment)\n"
                                       : "  gate_all=on serve_stale=300s\n"));

    const std::string jsonl = live_stat::format_jsonl(state);
    EXPECT_TRUE(Has(jsonl, "\"state\":\"refusing\",\"fail_level\":2,"));
    EXPECT_TRUE(Has(jsonl, "\"refused\":7,"));
    EXPECT_TRUE(Lacks(jsonl, "shared"));
    EXPECT_TRUE(Lacks(jsonl, "\"reverse\":"));
    EXPECT_TRUE(Lacks(jsonl, "\"gate_reverse\":t"));
    EXPECT_TRUE(Lacks(jsonl, "\"gate_reverse\":f"));
    if (version >= 2) {
        EXPECT_TRUE(Has(jsonl,
                        "\"origins\":{\"gate_all\":\"machine\",\"gate_reverse\":\"default\","
                        "\"serve_stale\":\"program\",\"live_state\":\"environment\"}}"));
    } else {
        EXPECT_TRUE(Lacks(jsonl, "origins"));
        EXPECT_TRUE(Has(jsonl, "\"settings\":{\"gate_all\":true,\"serve_stale_seconds\":300}"));
    }

    EXPECT_EQ(CsvField(state, "state"), "refusing");
    EXPECT_EQ(CsvField(state, "refused"), "7");
    for (const char* key : {"shared", "refused_shared", "reverse_state", "reverse_fail_level"}) {
        EXPECT_EQ(CsvField(state, key), "") << key;
    }
    EXPECT_EQ(CsvField(state, "origins"),
              version >= 2 ? "gate_all=machine gate_reverse=default serve_stale=program "
                             "live_state=environment"
                           : "");

    const std::string metrics = live_stat::format_prometheus({state});
    const std::string labels = "{pid=\"" + Pid() + "\",program=\"rig.exe\"";
    EXPECT_TRUE(Has(metrics, "dnsgate_state" + labels + ",state=\"refusing\"} 1\n"));
    EXPECT_TRUE(Has(metrics, ",gate_reverse=\"\",share_streak=\"\"} 1\n"));
    EXPECT_TRUE(Lacks(metrics, "dnsgate_shared{"));
    EXPECT_TRUE(Lacks(metrics, "dnsgate_reverse_state{"));
    EXPECT_TRUE(Lacks(metrics, "dnsgate_refused_shared_total{"));
    if (version >= 2) {
        EXPECT_TRUE(Has(metrics, "dnsgate_setting_origin" + labels +
                                     ",setting=\"live_state\",origin=\"environment\"} 1\n"));
        EXPECT_TRUE(Lacks(metrics, "setting=\"share_streak\""));
    } else {
        EXPECT_TRUE(Lacks(metrics, "dnsgate_setting_origin{"));
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, LiveStateOldFormats, testing::Values(1u, 2u),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                             return "Format" + std::to_string(info.param);
                         });

TEST(LiveStateFormats, AnUnreadableCsvLineHasEveryColumn) {
    live_stat::process_state state;
    state.pid = 77;
    state.unreadable = "whatever";
    const std::vector<std::pair<std::string, std::string>> fields = CsvFields(state);
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields[0].second, "77");
    for (const auto& [key, value] : fields) {
        if (key == "state") {
            EXPECT_EQ(value, "unreadable");
        } else if (key != "pid") {
            EXPECT_EQ(value, "") << key;
        }
    }
}

}  // namespace
