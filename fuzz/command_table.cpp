// Prints the command table (src/protocol/commands.h) as the compiled library has it, one row a
// line, its columns apart by tabs: code, name, direction, shape, value rule, fixed value, payload,
// quirk, and the exports that send it (", " between them). fuzz/make_corpus.py builds the export
// fuzzers' seeds from this output.
#include <cstdio>

#include "protocol/commands.h"

namespace {

using namespace usb_cam;

const char* name(CmdDir d) {
    switch (d) {
        case CmdDir::Set:
            return "Set";
        case CmdDir::Get:
            return "Get";
        case CmdDir::Data:
            return "Data";
    }
    return "?";
}

const char* name(CmdShape s) {
    switch (s) {
        case CmdShape::SetFixed:
            return "SetFixed";
        case CmdShape::SetValue:
            return "SetValue";
        case CmdShape::GetNumber:
            return "GetNumber";
        case CmdShape::GetString:
            return "GetString";
        case CmdShape::Custom:
            return "Custom";
    }
    return "?";
}

const char* name(CmdValue v) {
    switch (v) {
        case CmdValue::Fixed:
            return "Fixed";
        case CmdValue::Caller:
            return "Caller";
        case CmdValue::Slot:
            return "Slot";
        case CmdValue::Chunks:
            return "Chunks";
        case CmdValue::Page:
            return "Page";
    }
    return "?";
}

const char* name(CmdPayload p) {
    switch (p) {
        case CmdPayload::None:
            return "None";
        case CmdPayload::Clock:
            return "Clock";
        case CmdPayload::Le24Pair:
            return "Le24Pair";
        case CmdPayload::WordPair:
            return "WordPair";
        case CmdPayload::Answer:
            return "Answer";
    }
    return "?";
}

const char* name(CmdQuirk q) {
    switch (q) {
        case CmdQuirk::Plain:
            return "Plain";
        case CmdQuirk::AlwaysZero:
            return "AlwaysZero";
        case CmdQuirk::SilentSlot0:
            return "SilentSlot0";
    }
    return "?";
}

}  // namespace

int main() {
    for (const CommandRow& row : COMMANDS) {
        std::printf("%d\t%s\t%s\t%s\t%s\t%d\t%s\t%s\t%s\n", row.code, row.name, name(row.dir),
                    name(row.shape), name(row.value), row.fixed, name(row.payload), name(row.quirk),
                    row.exports);
    }
    return 0;
}
