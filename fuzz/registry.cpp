// The registry files' reader and writer. Two checks: whatever text is read, writing what was read and reading
// that again keeps every readable value; and a value of any name and text, written and read back, is the
// value that was written.

#include "platform/Registry.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/Text.h"

namespace {

bool SameValue(const platform::TRegValue& a, const platform::TRegValue& b) {
    if (a.Kind != b.Kind || !platform::EqualsNoCase(a.Name, b.Name)) return false;
    return a.Kind == platform::TRegValue::TKind::Dword ? a.Dword == b.Dword : a.Text == b.Text;
}

// Every value of `before` is in `after`, in the section of the same path.
void RequireKept(const platform::TRegFile& before, const platform::TRegFile& after) {
    for (const platform::TRegSection& section : before.Sections) {
        const platform::TRegSection* kept = after.FindSection(section.Path);
        fuzz::Require(kept != nullptr, "a section survives writing and reading");
        for (const platform::TRegValue& value : section.Values) {
            bool found = std::any_of(kept->Values.begin(), kept->Values.end(),
                                     [&](const platform::TRegValue& v) { return SameValue(v, value); });
            fuzz::Require(found, "a value survives writing and reading");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string name = input.ConsumeRandomLengthString(64);
    const std::string text = input.ConsumeRandomLengthString(256);
    const bool asDword = input.ConsumeBool();
    const std::string file = input.ConsumeRemainingBytesAsString();

    // Read, write, read: nothing readable is lost.
    const platform::TRegFile first = platform::TRegFile::Parse(file);
    const std::string written = first.Serialise();
    const platform::TRegFile second = platform::TRegFile::Parse(written);
    RequireKept(first, second);
    fuzz::Require(second.Serialise() == written, "writing what was read back gives the same file");

    // A value written among what was read reads back as written.
    platform::TRegFile changed = second;
    platform::TRegSection& section = changed.AddSection("HKEY_CURRENT_USER\\Software\\Ombrix\\varnok\\Fuzz");
    platform::TRegValue value;
    value.Name = name;
    if (asDword) {
        value.Kind = platform::TRegValue::TKind::Dword;
        value.Dword = static_cast<uint32_t>(std::hash<std::string>{}(text));
    } else {
        value.Text = text;
    }
    section.Values.push_back(value);
    const platform::TRegFile reread = platform::TRegFile::Parse(changed.Serialise());
    const platform::TRegSection* found = reread.FindSection(section.Path);
    fuzz::Require(found != nullptr, "the written section reads back");
    fuzz::Require(std::any_of(found->Values.begin(), found->Values.end(),
                              [&](const platform::TRegValue& v) { return SameValue(v, value); }),
                  "the written value reads back as written");
    return 0;
}
