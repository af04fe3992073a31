#pragma once
// The date this server was built, as the compiler spells it ("Dec 14 2026").
// One translation unit holds it, so every caller sees the same date even when
// a build crosses midnight.
const char* buildDate();
