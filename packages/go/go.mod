module desktop-native-helpers.example/nativehelpers

go 1.26.0
