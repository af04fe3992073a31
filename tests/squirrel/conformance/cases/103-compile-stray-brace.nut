print("never");
}