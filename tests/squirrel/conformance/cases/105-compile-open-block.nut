function f() {
    print("open");
