import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { syncRuntimeToken } from "../lib/runtimeToken";
import {
  getProfile,
  getToken,
  login,
  registerAccount,
  setProfile,
  setToken,
  type AuthAnswer,
  type Profile,
} from "../lib/serviceApi";

export interface AuthState {
  authed: boolean;
  profile: Profile | null;
  doLogin: (email: string, password: string) => Promise<void>;
  doRegister: (email: string, username: string, password: string) => Promise<void>;
  logout: () => void;
}

const AuthContext = createContext<AuthState | null>(null);

export function useAuth(): AuthState {
  const state = useContext(AuthContext);
  if (!state) throw new Error("useAuth must be used within AuthProvider");
  return state;
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const [authed, setAuthed] = useState(() => getToken() !== "");
  const [profile, setProfileState] = useState<Profile | null>(() => getProfile());

  // A stored sign-in restarts the desktop side's link with its token at every start of the page.
  useEffect(() => {
    const token = getToken();
    if (token) void syncRuntimeToken(token);
  }, []);

  // The common end of sign-in and registration.
  const completeSignIn = useCallback(async (answer: AuthAnswer) => {
    const token = String(answer.access_token ?? "");
    setToken(token);
    const next: Profile = {
      user_id: answer.user_id,
      username: answer.username,
      email: answer.email,
      tariff: answer.tariff,
    };
    setProfile(next);
    setProfileState(next);
    await syncRuntimeToken(token);
    setAuthed(true);
  }, []);

  const doLogin = useCallback(
    async (email: string, password: string) => completeSignIn(await login(email, password)),
    [completeSignIn],
  );

  const doRegister = useCallback(
    async (email: string, username: string, password: string) =>
      completeSignIn(await registerAccount(email, username, password)),
    [completeSignIn],
  );

  const logout = useCallback(() => {
    setToken("");
    setProfile(null);
    setProfileState(null);
    void syncRuntimeToken(null);
    setAuthed(false);
  }, []);

  const value = useMemo(
    () => ({ authed, profile, doLogin, doRegister, logout }),
    [authed, profile, doLogin, doRegister, logout],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
