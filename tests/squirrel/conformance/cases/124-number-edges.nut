// swap2 and swap4 give the swapped bits as an unsigned number
print("swap2(0xABCD) = " + swap2(0xABCD) + "\n");
print("swap2(-1) = " + swap2(-1) + "\n");
print("swap4(-1) = " + swap4(-1) + "\n");
print("swap4(0x80) = " + swap4(0x80) + "\n");
// decimal integer literals wrap around past 64 bits
print("18446744073709551615 = " + 18446744073709551615 + "\n");
print("18446744073709551616 = " + 18446744073709551616 + "\n");
print("99999999999999999999 = " + 99999999999999999999 + "\n");
// a NaN is not equal to, less-or-equal to or greater-or-equal to itself
local nan = (0.0 / 0.0);
local same = nan;
print("nan == nan: " + (same == nan) + ", nan <= nan: " + (same <= nan) + ", nan >= nan: " + (same >= nan) + "\n");
print("nan != nan: " + (same != nan) + "\n");
if (nan <= nan) print("if <= taken\n"); else print("if <= not taken\n");
if (nan >= nan) print("if >= taken\n"); else print("if >= not taken\n");
if (nan == nan) print("if == taken\n"); else print("if == not taken\n");
