local x3 = 1;
x3 <- 5;
print(x3);
