enum Color { Red, Green }
print(Color.Red);
print(Color.Purple);
