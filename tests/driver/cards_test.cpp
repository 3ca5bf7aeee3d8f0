// Card files: the shipped cards, the built-in default card, and the schema
// checks with the messages they give.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/config.h"

namespace velgor::driver {
namespace {

// A control is identified by name and index together, so the same name may occur at several
// indexes. The result points into the card's own list: the card must outlive it, and it is null
// when nothing matches.
const Control* find(const Card& card, const std::string& name, uint32_t index = 0) {
  for (const auto& c : card.controls) {
    if (c.name == name && c.index == index) return &c;
  }
  return nullptr;
}

const char* kChannels[] = {"Master", "PCM", "CD", "Line", "Aux", "Video", "PC Speaker", "Phone", "Mic"};

TEST(DefaultCard, HasEveryPlaybackChannelStereoAndMonoAndEveryType) {
  const Card card = default_card();
  // Tallies of the volumes by their number of values: a count of 1 is mono, and every other count
  // goes to stereo. Both must end above 0, so the default card has to offer both shapes.
  int mono = 0, stereo = 0;
  for (const char* ch : kChannels) {
    const Control* sw = find(card, std::string(ch) + " Playback Switch");
    const Control* vol = find(card, std::string(ch) + " Playback Volume");
    ASSERT_NE(sw, nullptr) << ch;
    ASSERT_NE(vol, nullptr) << ch;
    EXPECT_EQ(sw->type, ControlType::Boolean) << ch;
    EXPECT_EQ(vol->type, ControlType::Integer) << ch;
    (vol->count == 1 ? mono : stereo)++;
  }
  EXPECT_GT(mono, 0);
  EXPECT_GT(stereo, 0);
  // The loop above has already proved Boolean and Integer through the switches and volumes, so
  // only the other four types are looked for here.
  for (ControlType t : {ControlType::Enumerated, ControlType::Integer64, ControlType::Bytes,
                        ControlType::Iec958}) {
    EXPECT_TRUE(std::any_of(card.controls.begin(), card.controls.end(),
                            [&](const Control& c) { return c.type == t; }))
        << int(t);
  }
  // An assertion that ends the test, because the next lines index the first PCM.
  ASSERT_EQ(card.pcms.size(), 1u);
  EXPECT_TRUE(card.pcms[0].playback.present);
  EXPECT_TRUE(card.pcms[0].capture.present);
}

// One control that a card must carry, with the exact number of values it must hold.
struct Need {
  const char* name;
  uint32_t index;
  uint32_t count;
};

// A shipped card file, the driver name it must state and the controls the mixer set-up for that
// family writes to.
struct FamilyCase {
  const char* file;
  const char* driver;
  std::vector<Need> needs;
};

// The routing code writes these two controls at indexes 0 to 2, one value at a time. The count
// must therefore match its table length: 12 values for EMU10K1, 24 for Audigy. A card with fewer
// would have no place for the last writes.
std::vector<Need> emu(uint32_t values) {
  std::vector<Need> n;
  for (uint32_t i = 0; i < 3; ++i) {
    n.push_back({"EMU10K1 PCM Send Volume", i, values});
    n.push_back({"EMU10K1 PCM Send Routing", i, values});
  }
  return n;
}

// Adds what emu10k1_routing writes for more than three channels. The surround volume is set at
// value indexes 0 and 1, hence a count of 2, while center and LFE are set at value index 0 alone.
std::vector<Need> emu10k1_needs() {
  auto n = emu(12);
  n.push_back({"Wave Surround Playback Volume", 0, 2});
  n.push_back({"Wave Center Playback Volume", 0, 1});
  n.push_back({"Wave LFE Playback Volume", 0, 1});
  // The routing code addresses the headphone switches at control index 1, so a card that had them
  // only at index 0 would not do.
  n.push_back({"Headphone Center Playback Switch", 1, 1});
  n.push_back({"Headphone LFE Playback Switch", 1, 1});
  return n;
}

// The names ymf_setup writes. It sets value indexes 0 and 1 of the surround switch and volume, but
// only value index 0 of the shared switch.
const std::vector<Need> kYmf = {{"Shared Rear/Line-In Switch", 0, 1},
                                {"Surround Playback Switch", 0, 2},
                                {"Surround Playback Volume", 0, 2}};
const std::vector<Need> kCmi = {{"Four Channel Mode", 0, 1}};

class ShippedCards : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(ShippedCards, LoadAndCarryTheFamilysControls) {
  const FamilyCase& fc = GetParam();
  const Card card = load_card_file(std::string(VELGOR_CARDS_DIR) + "/" + fc.file);
  EXPECT_EQ(card.driver, fc.driver);
  for (const Need& need : fc.needs) {
    const Control* c = find(card, need.name, need.index);
    // Ends this card's test on a missing control, since the next line reads through the pointer.
    ASSERT_NE(c, nullptr) << need.name << "," << need.index;
    EXPECT_EQ(c->count, need.count) << need.name;
  }
  // The YMF set-up writes 31 to the surround volume.
  if (const Control* s = find(card, "Surround Playback Volume")) {
    // Together the two checks say that 31 lies within the control's range. Cards without this
    // control skip them.
    EXPECT_LE(s->min, 31);
    EXPECT_GE(s->max, 31);
  }
  // Master and PCM channels on every card, as both a switch and a volume.
  for (const char* ch : {"Master", "PCM"}) {
    EXPECT_NE(find(card, std::string(ch) + " Playback Switch"), nullptr) << ch;
    EXPECT_NE(find(card, std::string(ch) + " Playback Volume"), nullptr) << ch;
  }
  ASSERT_FALSE(card.pcms.empty());
  // Three playback substreams, as many as the control indexes 0 to 2 that the routing functions
  // fill.
  EXPECT_EQ(card.pcms[0].playback.substreams, 3u);
}

// An empty list of needs, as for CMI8338 and Generic, leaves the loop over controls with nothing
// to do; the driver name, the Master and PCM controls and the substreams are still checked.
INSTANTIATE_TEST_SUITE_P(
    Families, ShippedCards,
    ::testing::Values(FamilyCase{"emu10k1.json", "EMU10K1", emu10k1_needs()},
                      FamilyCase{"audigy.json", "Audigy", emu(24)},
                      FamilyCase{"audigy2.json", "Audigy2", emu(24)},
                      FamilyCase{"cmi8738-mc6.json", "CMI8738-MC6", kCmi},
                      FamilyCase{"cmi8738-mc4.json", "CMI8738-MC4", kCmi},
                      FamilyCase{"cmi8738.json", "CMI8738", kCmi},
                      FamilyCase{"cmi8338.json", "CMI8338", {}},
                      FamilyCase{"cmipci.json", "CMIPCI", kCmi},
                      FamilyCase{"ymf724.json", "YMF724", kYmf},
                      FamilyCase{"ymf724f.json", "YMF724F", kYmf},
                      FamilyCase{"ymf740.json", "YMF740", kYmf},
                      FamilyCase{"ymf740c.json", "YMF740C", kYmf},
                      FamilyCase{"ymf744.json", "YMF744", kYmf},
                      FamilyCase{"ymf754.json", "YMF754", kYmf},
                      FamilyCase{"generic.json", "Generic", {}}),
    [](const auto& p) {
      // The driver name becomes the test name, and a dash is not allowed there: CMI8738-MC6 is
      // listed as CMI8738_MC6. Two rows with the same driver would clash.
      std::string n = p.param.driver;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

TEST(ShippedCards, InstancesTheOpenPathsRelyOn) {
  const auto dir = std::string(VELGOR_CARDS_DIR) + "/";
  for (const char* f : {"ymf744.json", "ymf754.json"}) {
    const Card c = load_card_file(dir + f);
    // The rear PCM is looked up by position, as number 1, so its place in the file matters as well
    // as its name.
    ASSERT_GE(c.pcms.size(), 2u) << f;
    EXPECT_NE(c.pcms[1].name.find("Rear"), std::string::npos) << f;
  }
  const Card ymf724 = load_card_file(dir + "ymf724.json");
  // The counterpart of the check above: on this card no PCM at any position may have Rear in its
  // name.
  for (const auto& p : ymf724.pcms) EXPECT_EQ(p.name.find("Rear"), std::string::npos);
  const Card audigy2 = load_card_file(dir + "audigy2.json");
  // Compares the whole list, so one further rate in the file would fail the test.
  EXPECT_EQ(audigy2.pcms[0].playback.rates, std::vector<uint32_t>{48000});
  const Card cmi8338 = load_card_file(dir + "cmi8338.json");
  // A volume range that does not start at 0, so code that takes 0 for the lowest setting would be
  // out of range on this card.
  EXPECT_EQ(find(cmi8338, "Master Playback Volume")->min, 5);
  const Card mc6 = load_card_file(dir + "cmi8738-mc6.json");
  EXPECT_EQ(mc6.pcms[0].playback.max_channels, 6u);
}

TEST(CardFile, ParsesEveryFieldAndNumbersInFileOrder) {
  // The input leaves things out on purpose: Spdif has neither count nor value, and the PCM has no
  // capture side. The numbers of Big do not fit in 32 bits, and the rates are listed highest
  // first.
  const Card c = parse_card_json(R"({
    "driver": "YMF744", "id": "Y", "name": "N", "longname": "L", "mixername": "M",
    "controls": [
      {"name": "Sel", "type": "enumerated", "count": 1, "items": ["A", "B"], "value": [1]},
      {"name": "Big", "index": 2, "type": "integer64", "count": 1, "min": -1, "max": 5000000000, "value": [4000000000]},
      {"name": "Raw", "type": "bytes", "count": 3, "value": [1, 2, 255]},
      {"name": "Spdif", "type": "iec958"}
    ],
    "pcms": [{"name": "P", "playback": {"max_channels": 6, "rates": [48000, 44100], "formats": [2, 10]}}]
  })", "t.json");
  EXPECT_EQ(c.driver, "YMF744");
  EXPECT_EQ(c.mixername, "M");
  ASSERT_EQ(c.controls.size(), 4u);
  EXPECT_EQ(c.controls[0].items, (std::vector<std::string>{"A", "B"}));
  // An enumerated value is a position in items counted from 0, so 1 selects B.
  EXPECT_EQ(c.controls[0].value, std::vector<int64_t>{1});
  EXPECT_EQ(c.controls[1].index, 2u);
  EXPECT_EQ(c.controls[1].value, std::vector<int64_t>{4000000000});
  // The values of a bytes control end up in bytes, not in value as for the other types.
  EXPECT_EQ(c.controls[2].bytes, (std::vector<uint8_t>{1, 2, 255}));
  // Filled in by the parser, as the file gives only name and type: one value of 24 bytes.
  EXPECT_EQ(c.controls[3].count, 1u);
  EXPECT_EQ(c.controls[3].bytes.size(), 24u);
  ASSERT_EQ(c.pcms.size(), 1u);
  // The lowest and highest rate are worked out from the list whatever its order: 48000, 44100
  // gives 44100 to 48000.
  EXPECT_EQ(c.pcms[0].playback.rate_min, 44100u);
  EXPECT_EQ(c.pcms[0].playback.rate_max, 48000u);
  // Each format number becomes one bit of a 64-bit mask: 2 and 10 give 4 + 1024 = 1028.
  EXPECT_EQ(c.pcms[0].playback.formats, (uint64_t{1} << 2) | (uint64_t{1} << 10));
  EXPECT_FALSE(c.pcms[0].capture.present);
}

// One card text that must be refused. The what text is also turned into the test name, and one of
// its values switches off a check in the test body.
struct SchemaCase {
  const char* what;
  const char* json;
  const char* field;  // must appear in the message
};

class CardSchema : public ::testing::TestWithParam<SchemaCase> {};

TEST_P(CardSchema, RefusesWithFileCardAndField) {
  const SchemaCase& sc = GetParam();
  // Only a CardError counts as a refusal. Another exception type leaves the test body and fails
  // the test, and so does a text that is accepted.
  try {
    parse_card_json(sc.json, "cards/bad.json");
    FAIL() << sc.what << ": accepted";
  } catch (const CardError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("cards/bad.json"), std::string::npos) << msg;
    // Text that does not parse is excused from naming the card, but its message must still name
    // the file.
    if (std::string(sc.what) != "not json") {
      EXPECT_NE(msg.find("card \"Bad\""), std::string::npos) << msg;
    }
    EXPECT_NE(msg.find(sc.field), std::string::npos) << sc.what << ": " << msg;
  }
}

// Builds a whole card around a list of controls by joining string literals. The name Bad is what
// the test looks for in each message, and it stands before the controls, so it has been read by
// the time a control is refused.
#define CARD(controls) R"({"driver": "X", "name": "Bad", "controls": [)" controls "]}"
// The object stays open until after extra, so a case can add a value to a valid control. The range
// 0 to 31 and the count of 2 are what the range and count cases break.
#define VOL(extra) R"({"name": "V", "type": "integer", "count": 2, "min": 0, "max": 31)" extra "}"

// Rows sit just past a limit where there is one: count 65 against 64, byte 256, format 64 for a
// 64-bit mask, 2e308 against a double's largest value of about 1.8e308. The expected path shows a
// control's name only once it has been read, so the count placed before the name gives plain
// controls[0].count. In the wide step row, value minus min is 2^64 - 2, which overflows a signed
// 64-bit number; divided by 3 it leaves 2, so the value is off the step.
INSTANTIATE_TEST_SUITE_P(
    Errors, CardSchema,
    ::testing::Values(
        SchemaCase{"not json", R"({"name": "Bad", "driver": )", "not valid JSON"},
        SchemaCase{"missing driver", R"({"name": "Bad", "controls": []})", "field driver: missing"},
        SchemaCase{"missing controls", R"({"name": "Bad", "driver": "X"})", "field controls: missing"},
        SchemaCase{"unknown card field", R"({"name": "Bad", "driver": "X", "controls": [], "colour": 1})",
                   "field colour: unknown field"},
        SchemaCase{"driver too long", R"({"name": "Bad", "driver": "ABCDEFGHIJKLMNOPQ", "controls": []})",
                   "field driver"},
        SchemaCase{"unknown type", CARD(R"({"name": "V", "type": "float", "count": 1})"),
                   "controls[0] (\"V\").type: unknown type \"float\""},
        SchemaCase{"missing type", CARD(R"({"name": "V", "count": 1})"), "controls[0] (\"V\").type: missing"},
        SchemaCase{"missing name", CARD(R"({"type": "boolean", "count": 1})"), "controls[0].name: missing"},
        SchemaCase{"missing count", CARD(R"({"name": "V", "type": "boolean"})"), "(\"V\").count: missing"},
        SchemaCase{"missing min", CARD(R"({"name": "V", "type": "integer", "count": 1, "max": 3})"),
                   "(\"V\").min: missing"},
        SchemaCase{"min above max", CARD(R"({"name": "V", "type": "integer", "count": 1, "min": 5, "max": 3})"),
                   "(\"V\").min: min 5 is above max 3"},
        SchemaCase{"value out of range", CARD(VOL(R"(, "value": [3, 32])")), "(\"V\").value[1]: 32 is outside 0..31"},
        SchemaCase{"wrong count", CARD(VOL(R"(, "value": [3])")), "(\"V\").value: has 1 values; count is 2"},
        SchemaCase{"count zero", CARD(R"({"name": "V", "type": "boolean", "count": 0})"), "(\"V\").count"},
        SchemaCase{"count above record", CARD(R"({"name": "V", "type": "integer64", "count": 65, "min": 0, "max": 1})"),
                   "(\"V\").count: 65 is outside 1..64"},
        SchemaCase{"duplicate", CARD(VOL("") "," VOL("")), "controls[1]: duplicate control \"V\" index 0"},
        SchemaCase{"name too long",
                   CARD(R"({"name": "Master Playback Volume, Master Playback Volu", "type": "boolean", "count": 1})"),
                   "controls[0].name"},
        SchemaCase{"enum without items", CARD(R"({"name": "V", "type": "enumerated", "count": 1})"),
                   "(\"V\").items: missing"},
        SchemaCase{"enum value past items",
                   CARD(R"({"name": "V", "type": "enumerated", "count": 1, "items": ["A"], "value": [1]})"),
                   "(\"V\").value[0]: 1 is outside 0..0"},
        SchemaCase{"range on enum",
                   CARD(R"({"name": "V", "type": "enumerated", "count": 1, "items": ["A"], "max": 3})"),
                   "(\"V\").max: only integer"},
        SchemaCase{"byte out of range", CARD(R"({"name": "V", "type": "bytes", "count": 1, "value": [256]})"),
                   "(\"V\").value[0]"},
        SchemaCase{"unknown control field", CARD(R"({"name": "V", "type": "boolean", "count": 1, "colour": 1})"),
                   "controls[0].colour: unknown field"},
        SchemaCase{"pcm without direction",
                   R"({"driver": "X", "name": "Bad", "controls": [], "pcms": [{"name": "P"}]})",
                   "pcms[0]: needs"},
        SchemaCase{"pcm missing max_channels",
                   R"({"driver": "X", "name": "Bad", "controls": [], "pcms": [{"name": "P", "playback": {"rates": [48000]}}]})",
                   "pcms[0].playback.max_channels: missing"},
        SchemaCase{"pcm rates upside down",
                   R"({"driver": "X", "name": "Bad", "controls": [], "pcms": [{"name": "P", "playback": {"max_channels": 2, "rates": {"min": 48000, "max": 8000}}}]})",
                   "pcms[0].playback.rates.min"},
        SchemaCase{"number beyond a double", CARD(VOL(R"(, "value": [1e400, 0])")),
                   "field controls[0] (\"V\").value[0]: the number 1e400 is beyond the range"},
        SchemaCase{"negative number beyond a double",
                   CARD(R"({"name": "V", "type": "integer64", "count": 1, "min": -1e999, "max": 1})"),
                   "field controls[0] (\"V\").min: the number -1e999"},
        SchemaCase{"huge count before the name", CARD(R"({"count": 2e308, "name": "V"})"),
                   "field controls[0].count: the number 2e308"},
        SchemaCase{"huge number in a pcm",
                   R"({"driver": "X", "name": "Bad", "controls": [], "pcms": [{"name": "P", "playback": {"max_channels": 1e500}}]})",
                   "field pcms[0] (\"P\").playback.max_channels: the number 1e500"},
        SchemaCase{"value off a wide step",
                   CARD(R"({"name": "V", "type": "integer64", "count": 1, "min": -9223372036854775808,
                            "max": 9223372036854775807, "step": 3, "value": [9223372036854775806]})"),
                   "(\"V\").value[0]: 9223372036854775806 is not min plus a multiple of step 3"},
        SchemaCase{"pcm format out of caps",
                   R"({"driver": "X", "name": "Bad", "controls": [], "pcms": [{"name": "P", "capture": {"max_channels": 2, "rates": [8000], "formats": [64]}}]})",
                   "pcms[0].capture.formats[0]"}),
    [](const auto& p) {
      std::string n = p.param.what;
      // Test names take letters, digits and underscores, so "min above max" becomes min_above_max.
      // The cast is needed because isalnum is undefined for a negative char.
      for (char& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A NUL or a quote in a name must not cut or garble the message, which is
// printed as C text: names appear whole, escaped as the file writes them.
TEST(CardFile, NamesInMessagesAreWholeAndEscaped) {
  struct Case {
    const char* what;
    std::string json;
    const char* shown;
  };
  const Case cases[] = {
      {"NUL in the card name", R"({"driver": "X", "name": "Ba\u0000d", "controls": []})",
       R"(card "Ba\u0000d", field name: "Ba\u0000d" holds a NUL byte)"},
      {"NUL in a control name", CARD(R"({"name": "V\u0000ol \"x\"", "type": "boolean", "count": 1})"),
       R"(field controls[0].name: "V\u0000ol \"x\"" holds a NUL byte)"},
      {"control byte in a name the parser tracks", CARD(R"({"name": "V\u0001\\", "count": 1e400})"),
       R"(field controls[0] ("V\u0001\\").count: the number 1e400)"},
  };
  for (const Case& c : cases) {
    try {
      parse_card_json(c.json, "cards/bad.json");
      // Does not end the test, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const CardError& e) {
      const std::string msg = e.what();
      EXPECT_EQ(std::strlen(e.what()), msg.size()) << c.what;
      // The expected text goes on after the awkward name, so a message cut off at the NUL would
      // not contain it.
      EXPECT_NE(msg.find(c.shown), std::string::npos) << c.what << ": " << msg;
    }
  }
}

TEST(CardFile, UnreadableFileIsNamed) {
  try {
    load_card_file("/nonexistent/card.json");
    FAIL();
  } catch (const CardError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/card.json"), std::string::npos);
  }
}

// The text is code=result or code=transport, followed by optional key=number filters separated by
// commas.
TEST(FaultFlag, ParsesTransportAndResultAndRefusesTheRest) {
  auto [code, f] = parse_fault("85=transport");
  EXPECT_EQ(code, 85u);
  EXPECT_EQ(f.kind, FaultKind::Transport);
  std::tie(code, f) = parse_fault("65=-5");
  EXPECT_EQ(code, 65u);
  EXPECT_EQ(f.kind, FaultKind::Result);
  EXPECT_EQ(f.result, -5);
  // What the three filters hold when the text does not give them: -1, 0 and -1.
  EXPECT_EQ(f.stream, -1);
  EXPECT_EQ(f.after, 0u);
  EXPECT_EQ(f.times, -1);
  struct Filtered {
    const char* text;
    FaultKind kind;
    int32_t result, stream;
    uint32_t after;
    int32_t times;
  };
  // The filters may come in any order, as the last row shows, and one left out keeps its default.
  // A transport fault leaves result at 0.
  for (const Filtered& c : {Filtered{"114=-5,stream=2", FaultKind::Result, -5, 2, 0, -1},
                            Filtered{"97=transport,after=1,times=2", FaultKind::Transport, 0, -1, 1, 2},
                            Filtered{"99=-11,times=3,stream=7,after=0", FaultKind::Result, -11, 7, 0, 3}}) {
    std::tie(code, f) = parse_fault(c.text);
    EXPECT_EQ(f.kind, c.kind) << c.text;
    EXPECT_EQ(f.result, c.result) << c.text;
    EXPECT_EQ(f.stream, c.stream) << c.text;
    EXPECT_EQ(f.after, c.after) << c.text;
    EXPECT_EQ(f.times, c.times) << c.text;
  }
  // Each text breaks one rule: a missing part, a misspelt word, trailing characters, a number too
  // large, a filter that is repeated, unknown or without a value. Zero is refused for stream and
  // times, yet the last row above accepts it for after, where only a negative number is wrong.
  for (const char* bad : {"85", "=1", "85=", "x=1", "85=transprt", "85=1x", "70000=1", "1=99999999999",
                          "99=-11,", "99=-11,stream", "99=-11,stream=0", "99=-11,times=0",
                          "99=-11,after=-1", "99=-11,stream=2,stream=3", "99=-11,count=2",
                          "99=-11,stream=x"}) {
    EXPECT_THROW(parse_fault(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace velgor::driver
