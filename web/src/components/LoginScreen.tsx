import { useState, type FormEvent } from "react";
import { LoaderCircle, LogIn, UserPlus } from "lucide-react";
import { classNames } from "../lib/classNames";
import { failureText } from "../lib/failureText";
import { useAuth } from "./AuthProvider";

type Mode = "login" | "register";

const field =
  "w-full rounded-lg border border-border/60 bg-surface px-3 py-2.5 text-sm text-fg outline-none " +
  "transition-colors placeholder:text-muted/70 focus:border-accent";

export function LoginScreen() {
  const { doLogin, doRegister } = useAuth();
  const [mode, setMode] = useState<Mode>("login");
  const [email, setEmail] = useState("");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const switchMode = (next: Mode) => {
    setMode(next);
    setError(null);
  };

  // Runs only once the browser's own validation of the form has passed.
  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const mail = email.trim();
      if (mode === "login") {
        await doLogin(mail, password);
      } else {
        const name = username.trim() || mail.split("@")[0];
        await doRegister(mail, name, password);
      }
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setBusy(false);
    }
  };

  const modeButton = (value: Mode, label: string) => (
    <button
      type="button"
      onClick={() => switchMode(value)}
      className={classNames(
        "flex-1 rounded-md py-1.5 text-sm font-medium transition-colors",
        mode === value ? "bg-accent text-white" : "text-muted hover:text-fg",
      )}
    >
      {label}
    </button>
  );

  return (
    <div className="flex h-full w-full items-center justify-center overflow-y-auto bg-bg p-6">
      <div className="w-full max-w-sm">
        <div className="mb-8 flex flex-col items-center text-center">
          <div className="mb-4 flex h-14 w-14 items-center justify-center rounded-2xl bg-accent text-xl font-bold text-white shadow-lg">
            VE
          </div>
          <h1 className="text-2xl font-semibold">VELMORA Desktop</h1>
          <p className="mt-1 text-sm text-muted">Войди в аккаунт, чтобы начать</p>
        </div>

        <div className="mb-5 flex gap-1 rounded-lg border border-border/60 bg-surface/60 p-1">
          {modeButton("login", "Вход")}
          {modeButton("register", "Регистрация")}
        </div>

        <form onSubmit={submit} className="space-y-3">
          <input
            type="email"
            required
            autoFocus
            placeholder="Email"
            value={email}
            onChange={(e) => setEmail(e.target.value)}
            className={field}
          />
          {mode === "register" && (
            <input
              type="text"
              placeholder="Имя пользователя (необязательно)"
              value={username}
              onChange={(e) => setUsername(e.target.value)}
              className={field}
            />
          )}
          <input
            type="password"
            required
            placeholder="Пароль"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            className={field}
          />
          {error && (
            <div role="alert" className="rounded-lg border border-danger/20 bg-danger/10 px-3 py-2 text-xs text-danger">
              {error}
            </div>
          )}
          <button
            type="submit"
            disabled={busy}
            className={classNames(
              "flex w-full items-center justify-center gap-2 rounded-lg py-2.5 text-sm font-medium transition-colors",
              busy ? "cursor-wait bg-surface text-muted" : "bg-accent text-white hover:bg-accent/90",
            )}
          >
            {busy ? (
              <LoaderCircle className="h-4 w-4 animate-spin" />
            ) : mode === "login" ? (
              <LogIn className="h-4 w-4" />
            ) : (
              <UserPlus className="h-4 w-4" />
            )}
            {mode === "login" ? "Войти" : "Создать аккаунт"}
          </button>
        </form>

        <p className="mt-6 text-center text-[11px] leading-relaxed text-muted">
          После входа агент в чате сможет работать с твоими файлами, шеллом и процессами на этом ПК. Управление
          доступом — во вкладке «Настройки».
        </p>
      </div>
    </div>
  );
}
