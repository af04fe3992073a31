local base = 1;
print(base);
