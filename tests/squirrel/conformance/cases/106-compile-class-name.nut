print("never");
class { }
print("after");
