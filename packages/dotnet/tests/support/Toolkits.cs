// Stand-ins for the few types of WPF, WinForms and Avalonia that the documents' blocks use, with
// the same names, namespaces and signatures, so that the blocks compile here, where none of the
// toolkits is. They check the blocks' use of the package, not of the toolkits.
using System;

namespace System.Windows
{
    public class Window
    {
        public string Title { get; set; }
        protected virtual void OnClosed(EventArgs e) { }
    }
}

namespace System.Windows.Threading
{
    public class DispatcherOperation { }

    public class Dispatcher
    {
        public DispatcherOperation BeginInvoke(Delegate method, params object[] args) { return null; }
        public DispatcherOperation InvokeAsync(Action callback) { return null; }
    }
}

namespace System.Windows.Forms
{
    public class FormClosedEventArgs : EventArgs { }

    public class Form
    {
        public string Text { get; set; }
        protected virtual void OnFormClosed(FormClosedEventArgs e) { }
        public IAsyncResult BeginInvoke(Delegate method) { return null; }
    }
}

namespace Avalonia.Controls
{
    public class Window
    {
        public string Title { get; set; }
        protected virtual void OnClosed(EventArgs e) { }
    }
}

namespace Avalonia.Threading
{
    public enum DispatcherPriority { Default }

    public class Dispatcher
    {
        public static Dispatcher UIThread { get { return new Dispatcher(); } }
        public void Post(Action action, DispatcherPriority priority = DispatcherPriority.Default) { }
    }
}
