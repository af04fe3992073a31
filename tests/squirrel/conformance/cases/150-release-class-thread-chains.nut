// Long chains of classes (each extending the one before) and of threads (each
// holding the one before through its function) are freed in a loop too.
local c = class {};
for (local i = 0; i < 200000; i++) c = class extends c {};
c = null;
print("classes\n");
local th = null;
for (local i = 0; i < 100000; i++) { local prev = th; th = newthread(@() prev); }
th = null;
print("threads\n");
