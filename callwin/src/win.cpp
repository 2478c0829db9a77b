// Placeholder until the call window lands.
int main() { return 0; }
