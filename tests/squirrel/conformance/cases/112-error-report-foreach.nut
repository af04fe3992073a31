local before = "kept";
foreach (k, v in [1, 2]) { if (k == 1) nope(); }
