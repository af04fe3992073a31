// A lookup or an assignment through a long chain of delegates walks the chain
// in a loop, in the order a short chain shows: the first delegate holding the
// key answers; when none does, from the deepest delegate up, each one's own
// delegate is asked for _get (or _set), then the default delegate.
local n = 300000;
local head = {}, last = head, mid = null;
for (local i = 0; i < n; i++) { local d = {}; last.setdelegate(d); last = d; if (i == n / 2) mid = d; }
last.atTheEnd <- "found at the end";
print(head.atTheEnd + "\n");
print("a default delegate method: " + head.len() + "\n");
try { print(head.missing); } catch (e) { print("missing: " + e + "\n"); }
head.atTheEnd = "set through the chain";
print(head.atTheEnd + " " + head.rawin("atTheEnd") + "\n");
try { head.missing = 1; } catch (e) { print("set missing: " + e + "\n"); }
// metamethods half way down, on the way back up
local log = [];
local midDelegate = mid.getdelegate();
midDelegate._get <- function(k) { log.push("_get " + k); if (k == "virtual") return "from _get"; throw null; };
midDelegate._set <- function(k, v) { log.push("_set " + k); if (k == "virtual") return v; throw null; };
print(head.virtual + "\n");
try { head.other; } catch (e) { print("other: " + e + "\n"); }
head.virtual = 1;
try { head.other = 1; } catch (e) { print("set other: " + e + "\n"); }
print(log.reduce(@(a, b) a + ", " + b) + "\n");
