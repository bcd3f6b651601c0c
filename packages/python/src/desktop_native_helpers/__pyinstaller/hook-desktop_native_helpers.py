# Bundles both programs of the installed wheel, at the same place inside the package, where
# importlib.resources finds them in the frozen app.
from PyInstaller.utils.hooks import collect_data_files

datas = collect_data_files("desktop_native_helpers", includes=["bin/*.exe"])
